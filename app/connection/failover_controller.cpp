#include "app/connection/failover_controller.h"

#include "app/connection/connect_flow.h"
#include "app/connection/connection_supervisor.h"
#include "app/connection/home_state.h"
#include "app/connection/tunnel_verifier.h"
#include "app/core/text_table.h"
#include "app/engine/engine_service.h"
#include "app/platform/clock.h"
#include "app/platform/deployment.h"
#include "app/platform/detached.h"
#include "app/platform/http_client.h"
#include "app/platform/log.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"

#include <QCoroTimer>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <set>

namespace velto {

namespace {

const QString kStarted = QStringLiteral("Started");
const QString kStopped = QStringLiteral("Stopped");
const QString kFreeOnly = QStringLiteral("free_only");

int doubledBackoff(int minutes)
{
    return std::clamp(minutes * 2, 2, 10);
}


NodeList *poolList(NodePool &pool, const std::string &key)
{
    auto it = std::find_if(pool.begin(), pool.end(), [&](const auto &e) { return e.first == key; });
    return it == pool.end() ? nullptr : &it->second;
}

NodeList &poolListOrNew(NodePool &pool, const std::string &key)
{
    if (NodeList *list = poolList(pool, key))
        return *list;
    pool.emplace_back(key, NodeList{});
    return pool.back().second;
}

bool isResidentialShared(const NodeRecord &node)
{
    return nodeText(node, "source_type") == "community_shared"
           && QString::fromStdString(nodeText(node, "ip_type", "standard")).toLower() == QStringLiteral("residential");
}

NodeList firstOf(const NodeList &nodes, size_t count)
{
    return NodeList(nodes.begin(), nodes.begin() + std::min(count, nodes.size()));
}

long long probeMs(const NodeRecord &node)
{
    auto it = node.find("_probe_ms");
    if (it == node.end() || !it->is_number())
        return 9999;
    return it->get<long long>();
}

} // namespace

// Network-type failures pause the pool refresh instead of retrying at once.
// Besides the service's 5xx answers this covers this client's own transport
// wording (time-outs, refused, unresolvable or unreachable hosts).
bool FailoverController::isOfflineFailureText(const QString &text)
{
    static const char *const kMarkers[] = {"HTTP 5",           "SocketException",     "TimeoutException",
                                           "timed out",        "Connection refused",  "Network unreachable",
                                           "Host unreachable", "Network access is disabled"};
    for (const char *marker : kMarkers)
        if (text.contains(QString::fromUtf8(marker), Qt::CaseInsensitive))
            return true;
    // The platform names the host: "Host example.net not found".
    static const QRegularExpression hostNotFound(QStringLiteral("\\bHost \\S* ?not found"),
                                                 QRegularExpression::CaseInsensitiveOption);
    return hostNotFound.match(text).hasMatch();
}

QSet<QString> FailoverController::excludedSet() const
{
    return m_state.excludedNodeKeys;
}

QStringList FailoverController::excludedList() const
{
    return QStringList(m_state.excludedNodeKeys.begin(), m_state.excludedNodeKeys.end());
}

QString FailoverController::noNodesText() const
{
    return velto::tr(m_state.exitMode == kFreeOnly ? "status_no_nodes_free" : "status_no_nodes");
}

void FailoverController::enterIdleWithText(const QString &text)
{
    m_state.update([&] {
        m_state.engineStatus = kStopped;
        m_state.isConnecting = false;
        m_state.connectProgress = 0;
        m_state.tunnelVerified = false;
        m_state.connectStartedAt.reset();
        m_state.healthTimer.reset();
        m_state.rotationTimer.reset();
        m_state.uploadSpeedText = QStringLiteral("0 B/s");
        m_state.downloadSpeedText = QStringLiteral("0 B/s");
        m_state.paidUsageText = QStringLiteral("0 B");
        m_state.freeUsageText = QStringLiteral("0 B");
        m_state.statusText = text;
    });
    if (m_state.services().stopTrafficSession)
        m_state.services().stopTrafficSession();
}

QCoro::Task<> FailoverController::stopCore()
{
    if (m_steps.stopCore)
        co_await m_steps.stopCore();
    else if (EngineService *engine = m_state.services().engine)
        co_await engine->stopCore();
}

QCoro::Task<> FailoverController::startCore(QString configText)
{
    if (m_steps.startCore)
        co_await m_steps.startCore(std::move(configText));
    else if (EngineService *engine = m_state.services().engine)
        co_await engine->startCore(std::move(configText), m_state.localProxyPort);
}

QCoro::Task<> FailoverController::stopEngine()
{
    try {
        co_await stopCore();
    } catch (const std::exception &e) {
        vlog("FALLBACK", QStringLiteral("engine stop failed: %1").arg(errorDisplayText(e)));
    }
}

// ---- probes --------------------------------------------------------------

QCoro::Task<bool> FailoverController::checkTunnelOnce()
{
    if (m_steps.checkTunnel) {
        const bool ok = co_await m_steps.checkTunnel();
        co_return ok;
    }
    // Through the engine's own mixed port: a check that bypassed the tunnel
    // would call a dead tunnel healthy.
    HttpRequest request;
    request.url = QUrl(QString::fromStdString(deployment().checkUrl));
    request.timeout = kProbeLimit;
    request.proxy = HttpProxy{QStringLiteral("127.0.0.1"), quint16(m_state.localProxyPort)};
    try {
        const HttpResponse response = co_await HttpClient::send(std::move(request));
        co_return response.status == 204 || response.status == 200;
    } catch (const std::exception &e) {
        vlog("PROBE", QStringLiteral("tunnel probe failed: %1").arg(QString::fromUtf8(e.what()).left(120)));
        co_return false;
    }
}

QCoro::Task<bool> FailoverController::switchInPlace()
{
    if (m_steps.switchInPlace)
        return m_steps.switchInPlace();
    return m_state.verifier().switchInPlace();
}

QCoro::Task<bool> FailoverController::hotSwitchOutbound(QString group)
{
    if (m_steps.hotSwitchOutbound)
        return m_steps.hotSwitchOutbound(std::move(group));
    return m_state.verifier().hotSwitchOutbound(std::move(group));
}

QCoro::Task<bool> FailoverController::verifyConnection(int runGeneration)
{
    if (m_steps.verifyConnection)
        return m_steps.verifyConnection(runGeneration);
    return m_state.verifier().verifyConnection(runGeneration);
}

QCoro::Task<bool> FailoverController::connectWithPool(NodePool pool, bool useBackupGroup)
{
    // An engine that does not come up is a failed start like any other: the
    // reconnect must still release the engine and end in a known state.
    try {
        bool ok = false;
        if (m_steps.connectWithPool)
            ok = co_await m_steps.connectWithPool(std::move(pool), useBackupGroup);
        else
            ok = co_await m_state.connectFlow().connectWithPool(std::move(pool), useBackupGroup);
        co_return ok;
    } catch (const std::exception &e) {
        vlog("FALLBACK", QStringLiteral("engine start failed: %1").arg(QString::fromUtf8(e.what()).left(120)));
        co_return false;
    }
}

bool FailoverController::mayProbe() const
{
    return m_state.inForeground && m_state.engineStatus == kStarted && !m_state.isConnecting && !m_state.isBusy;
}

QCoro::Task<> FailoverController::probeTunnel()
{
    const auto alive = m_state.aliveToken();
    while (true) {
        if (!mayProbe())
            co_return;
        const bool ok = co_await checkTunnelOnce();
        if (!*alive)
            co_return;
        if (ok) {
            m_state.probeFailureCount = 0;
            if (!m_state.currentNodeKey.isEmpty() && !m_state.selectedRegions.isEmpty() && m_state.services().recordNodeSuccess)
                runDetached(m_state.services().recordNodeSuccess(m_state.selectedRegions.first(), m_state.currentNodeKey),
                            "VAULT");
            if (m_state.isMounted() && !m_state.tunnelVerified)
                m_state.update([&] {
                    m_state.tunnelVerified = true;
                    m_state.statusText =
                        velto::tr("status_connected_ok", {{"mode", m_state.supervisor().routingModeLabel()}});
                });
            co_return;
        }
        m_state.probeFailureCount += 1;
        if (m_state.probeFailureCount >= kProbeStrikes) {
            m_state.probeFailureCount = 0;
            co_await failoverToNextNode();
            co_return;
        }
        co_await QCoro::sleepFor(kProbeRetryDelay);
        if (!*alive || !m_state.isMounted())
            co_return;
    }
}

// ---- failover ------------------------------------------------------------

QCoro::Task<> FailoverController::failoverToNextNode()
{
    const auto alive = m_state.aliveToken();
    if (m_state.isBusy || m_state.engineStatus != kStarted || !m_state.inForeground)
        co_return;
    m_state.update([&] {
        m_state.tunnelVerified = false;
        m_state.statusText = velto::tr("status_failover");
    });

    // 1. The engine's own remedy: adopt the fastest member of the group.
    const bool adopted = co_await switchInPlace();
    if (!*alive || adopted)
        co_return;

    // 2. The custom pool is never left by a failover.
    if (m_state.connectedOnCustomPool) {
        m_state.update([&] {
            m_state.tunnelVerified = true;
            m_state.statusText = velto::tr("status_connected_ok", {{"mode", m_state.supervisor().routingModeLabel()}});
        });
        co_return;
    }

    // 3. In the free pool, the backup group without a restart.
    if (m_state.exitMode == kFreeOnly && !m_state.onFallback && CoreConfigBuilder::hasFallbackSplit()) {
        const bool switched = co_await hotSwitchOutbound(QStringLiteral("outbound-fallback"));
        if (!*alive)
            co_return;
        if (switched) {
            m_state.onFallback = true;
            const bool recentReload = m_state.lastPublicReloadAt
                                      && (Clock::nowMs() - *m_state.lastPublicReloadAt) / 1000 < kRecentReloadSeconds;
            m_state.fallbackBackoffMinutes = recentReload ? doubledBackoff(m_state.fallbackBackoffMinutes) : 2;
            m_state.supervisor().armHealthTimers();
            m_state.notifyChanged();
            co_return;
        }
    }

    // 4. Exclude the node in use, then reconnect with fresh nodes.
    if (!m_state.currentNodeKey.isEmpty())
        excludeNode(m_state.currentNodeKey);

    if (m_state.failoverBatch < batchLimit()) {
        m_state.failoverBatch += 1;
        co_await reconnectWithFreshNodes();
        co_return;
    }
    const QString text = noNodesText();
    co_await stopEngine();
    if (!*alive)
        co_return;
    enterIdleWithText(text);
}

void FailoverController::excludeNode(const QString &key)
{
    m_state.excludedNodeKeys.insert(key);
    const std::string endpoint = key.toStdString();
    for (auto &[region, nodes] : m_state.nodePool)
        nodes.erase(std::remove_if(nodes.begin(), nodes.end(), [&](const NodeRecord &n) { return endpointKey(n) == endpoint; }),
                    nodes.end());
    auto &services = m_state.services();
    if (!m_state.selectedRegions.isEmpty() && services.demoteNode)
        runDetached(services.demoteNode(m_state.selectedRegions.first(), key), "VAULT");
    // Only "server:port" is reported: an IPv6 server holds further colons and
    // cannot be told from its port here.
    const QStringList parts = key.split(QLatin1Char(':'));
    bool ok = false;
    const int port = parts.size() == 2 ? parts[1].toInt(&ok) : 0;
    if (parts.size() == 2 && ok && port > 0 && services.reportNodeUnreachable)
        runDetached(services.reportNodeUnreachable(parts[0], port), "REPORT");
}

int FailoverController::batchLimit() const
{
    return m_state.exitMode == kFreeOnly ? kFreeBatchLimit : kPaidBatchLimit;
}

QCoro::Task<> FailoverController::leaveToNewerRun()
{
    if (m_state.isBusy || m_state.isConnecting)
        co_return;
    co_await stopEngine();
}

// ---- reconnect -----------------------------------------------------------

QCoro::Task<> FailoverController::reconnectWithFreshNodes()
{
    const auto alive = m_state.aliveToken();
    if (m_state.isBusy)
        co_return;
    m_state.isBusy = true;
    // A disconnect bumps the generation and releases the busy flag itself; a
    // reconnect that sees it changed ends without starting the engine again.
    const int generation = m_state.generation;
    auto superseded = [&] { return !*alive || m_state.generation != generation; };

    co_await stopEngine();
    co_await QCoro::sleepFor(kRestartPause);
    if (superseded())
        co_return;

    NodePool pool;
    NodeList backups;

    const bool useCustom = co_await m_state.services().loadUseCustomPool();
    NodeList customNodes;
    if (useCustom && !superseded())
        customNodes = co_await m_state.services().loadCustomPoolNodes();
    if (superseded())
        co_return;
    m_state.connectedOnCustomPool = useCustom && !customNodes.empty();

    if (m_state.connectedOnCustomPool) {
        m_state.onFallback = false;
        NodeList live;
        for (const auto &node : customNodes)
            if (!m_state.excludedNodeKeys.contains(QString::fromStdString(endpointKey(node))))
                live.push_back(node);
        if (live.empty()) {
            m_state.excludedNodeKeys.clear();
            live = customNodes;
        }
        NodePool first;
        first.emplace_back(std::string("CUSTOM"), firstOf(live, kCustomProbeCount));
        NodePool probed = co_await m_state.services().probeNodes(first, excludedSet());
        if (superseded())
            co_return;
        pool = probed.empty() ? first : std::move(probed);
    } else {
        for (const QString &region : m_state.selectedRegions) {
            const NodeList *cached = poolList(m_state.nodePool, region.toStdString());
            if (!cached)
                continue;
            NodeList kept;
            for (const auto &node : *cached) {
                if (m_state.exitMode == kFreeOnly && nodeText(node, "source_type") != "free_scraped")
                    continue;
                if (m_state.exitMode == QStringLiteral("residential_only") && !isResidentialShared(node))
                    continue;
                kept.push_back(node);
            }
            if (!kept.empty())
                poolListOrNew(pool, region.toStdString()) = std::move(kept);
        }
    }

    if (!m_state.connectedOnCustomPool && m_state.exitMode == kFreeOnly) {
        pool.clear();
        m_state.onFallback = false;
        try {
            const NodeList fetched =
                co_await m_state.services().fetchNodes(QStringLiteral("AUTO"), excludedList(), true, kFreeFetchLimit);
            if (superseded())
                co_return;
            NodeList free;
            for (const auto &node : fetched) {
                if (ConnectionSupervisor::isFallbackNode(node))
                    backups.push_back(node);
                else if (nodeText(node, "source_type") == "free_scraped")
                    free.push_back(node);
            }
            if (!free.empty()) {
                const NodePool groups = m_state.services().groupNodesByCountry(free);
                const NodePool probed = co_await m_state.services().probeNodes(groups, excludedSet());
                if (superseded())
                    co_return;
                std::vector<std::pair<std::string, NodeRecord>> pairs;
                for (const auto &[key, nodes] : probed)
                    for (const auto &node : nodes)
                        pairs.emplace_back(key, node);
                std::stable_sort(pairs.begin(), pairs.end(),
                                 [](const auto &a, const auto &b) { return probeMs(a.second) < probeMs(b.second); });
                if (pairs.size() > size_t(kFreePoolSize))
                    pairs.resize(kFreePoolSize);
                for (auto &[key, node] : pairs)
                    poolListOrNew(pool, key).push_back(std::move(node));
            }
        } catch (const std::exception &e) {
            vlog("FALLBACK", QStringLiteral("fresh free nodes unavailable: %1").arg(QString::fromUtf8(e.what()).left(120)));
        }
        if (superseded())
            co_return;
        if (backups.empty())
            backups = m_state.fallbackNodes;
        if (pool.empty() && !backups.empty()) {
            m_state.excludedNodeKeys.clear();
            m_state.onFallback = true;
            pool = m_state.services().groupNodesByCountry(backups);
        }
    }

    NodePool candidates = pool;
    if (!m_state.connectedOnCustomPool && m_state.exitMode != kFreeOnly) {
        candidates = co_await m_state.services().probeNodes(pool, excludedSet());
        if (superseded())
            co_return;
    }

    if (candidates.empty()) {
        m_state.isBusy = false;
        if (m_state.isMounted())
            enterIdleWithText(noNodesText());
        co_return;
    }

    // connectWithPool reads the backup list of this reconnect.
    m_state.connectFlow().reconnectBackups = backups;
    bool ok = co_await connectWithPool(candidates, true);
    if (!*alive)
        co_return;
    if (superseded()) {
        co_await leaveToNewerRun();
        co_return;
    }
    if (!ok && !m_state.connectedOnCustomPool && m_state.exitMode == kFreeOnly && !m_state.onFallback && !backups.empty()
        && m_state.isMounted()) {
        co_await stopEngine();
        co_await QCoro::sleepFor(kRestartPause);
        if (superseded())
            co_return;
        m_state.onFallback = true;
        ok = co_await connectWithPool(m_state.services().groupNodesByCountry(backups), false);
        if (!*alive)
            co_return;
        if (superseded()) {
            co_await leaveToNewerRun();
            co_return;
        }
    }
    m_state.isBusy = false;
    if (ok || m_state.connectedOnCustomPool || !m_state.inForeground) {
        m_state.supervisor().armHealthTimers();
        m_state.notifyChanged();
        co_return;
    }
    if (!m_state.isMounted())
        co_return;
    const QString text = noNodesText();
    co_await stopEngine();
    if (!*alive)
        co_return;
    enterIdleWithText(text);
}

// ---- idle reload ---------------------------------------------------------

QCoro::Task<> FailoverController::idleReloadPublicPool(NodePool freshPool)
{
    const auto alive = m_state.aliveToken();
    if (m_state.isBusy || m_state.isConnecting || !m_state.isMounted() || m_state.engineStatus != kStarted
        || freshPool.empty())
        co_return;
    m_state.pendingPublicReload = false;
    m_state.isBusy = true;
    const int reloadGeneration = ++m_state.generation;
    // A disconnect during the reload bumps the generation and releases the
    // busy flag: the reload then ends without touching the engine again.
    auto superseded = [&] { return !*alive || m_state.generation != reloadGeneration; };

    bool settled = false;
    try {
        co_await stopCore();
        co_await QCoro::sleepFor(kReloadStopPause);
        if (superseded())
            co_return;
        const std::string config = CoreConfigBuilder::buildCoreConfig(
            m_state.lanShare, m_state.appRules, m_state.exitMode, m_state.localProxyPort, freshPool, m_state.routingMode,
            m_state.fallbackNodes, false);
        co_await startCore(QString::fromStdString(config));
        co_await QCoro::sleepFor(kReloadStartPause);
        if (!*alive)
            co_return;
        if (superseded()) {
            co_await leaveToNewerRun();
            co_return;
        }
        m_state.onFallback = false;
        const bool verified = co_await verifyConnection(reloadGeneration);
        if (!*alive)
            co_return;
        if (superseded()) {
            co_await leaveToNewerRun();
            co_return;
        }
        if (verified && !m_state.onFallback) {
            m_state.lastPublicReloadAt = Clock::nowMs();
            settled = true;
        } else if (verified) {
            m_state.fallbackBackoffMinutes = doubledBackoff(m_state.fallbackBackoffMinutes);
            settled = true;
        } else if (CoreConfigBuilder::hasFallbackSplit()) {
            const bool switched = co_await hotSwitchOutbound(QStringLiteral("outbound-fallback"));
            if (superseded())
                co_return;
            if (switched) {
                m_state.onFallback = true;
                settled = true;
            }
        }
    } catch (const std::exception &e) {
        vlog("RELOAD", QStringLiteral("public pool reload failed: %1").arg(QString::fromUtf8(e.what()).left(120)));
    }
    if (superseded())
        co_return;
    m_state.isBusy = false;
    if (settled) {
        m_state.supervisor().armHealthTimers();
        m_state.notifyChanged();
        co_return;
    }
    runDetached(failoverToNextNode(), "FALLBACK");
}

// ---- pool refresh --------------------------------------------------------

QCoro::Task<> FailoverController::refreshNodePool()
{
    const auto alive = m_state.aliveToken();
    if (m_state.offlineBackoffUntil && Clock::nowMs() < *m_state.offlineBackoffUntil)
        co_return;

    if (m_state.exitMode == kFreeOnly) {
        NodePool fresh;
        try {
            const NodeList fetched =
                co_await m_state.services().fetchNodes(QStringLiteral("AUTO"), excludedList(), true, kFreeFetchLimit);
            if (!*alive)
                co_return;
            NodeList candidates;
            for (const auto &node : fetched)
                if (!ConnectionSupervisor::isFallbackNode(node))
                    candidates.push_back(node);
            if (!candidates.empty()) {
                const NodePool groups = m_state.services().groupNodesByCountry(firstOf(candidates, kFreePoolSize));
                NodePool probed = groups;
                // No probe while connected: the probe would run beside the
                // tunnel's own traffic and the engine tests its group itself.
                if (m_state.engineStatus != kStarted)
                    probed = co_await m_state.services().probeNodes(groups, excludedSet());
                if (!*alive)
                    co_return;
                for (const auto &[key, nodes] : probed) {
                    if (nodes.empty())
                        continue;
                    poolListOrNew(fresh, key) = nodes;
                    const QString region = QString::fromStdString(key);
                    co_await m_state.services().mergeProbeResults(region, nodes);
                    if (!*alive)
                        co_return;
                    poolListOrNew(m_state.nodePool, key) = m_state.services().healthCandidates(region, m_state.exitMode, {});
                }
            }
        } catch (const std::exception &e) {
            if (*alive)
                noteRefreshFailure(QString::fromUtf8(e.what()));
        }
        if (!*alive)
            co_return;
        storePool();

        if (!m_state.onFallback || !m_state.isMounted() || m_state.engineStatus != kStarted || m_state.isConnecting
            || m_state.isBusy)
            co_return;
        if (CoreConfigBuilder::hasFallbackSplit()) {
            const bool back = co_await hotSwitchOutbound(QStringLiteral("outbound-public"));
            if (!*alive)
                co_return;
            if (back) {
                m_state.onFallback = false;
                m_state.pendingPublicReload = false;
                m_state.lastPublicReloadAt = Clock::nowMs();
                m_state.supervisor().armHealthTimers();
                m_state.notifyChanged();
                co_return;
            }
        }
        if (fresh.empty())
            co_return;
        m_state.freshPublicPool = fresh;
        if (m_state.supervisor().isTrafficIdle())
            co_await idleReloadPublicPool(fresh);
        else
            m_state.pendingPublicReload = true;
        co_return;
    }

    const QStringList regions = m_state.connectFlow().regionsToFetch();
    for (const QString &region : regions) {
        try {
            const NodeList nodes = co_await m_state.services().fetchNodes(region, excludedList(), false, kRegionFetchLimit);
            if (!*alive)
                co_return;
            if (nodes.empty())
                continue;
            NodePool single;
            single.emplace_back(region.toStdString(), nodes);
            NodePool probedPool = co_await m_state.services().probeNodes(std::move(single), excludedSet());
            if (!*alive)
                co_return;
            const NodeList *found = poolList(probedPool, region.toStdString());
            if (!found || found->empty())
                continue;
            const NodeList probed = *found;
            std::set<std::string> answered;
            for (const auto &node : probed)
                answered.insert(endpointKey(node));
            for (const auto &node : nodes)
                if (!answered.count(endpointKey(node)))
                    m_state.excludedNodeKeys.insert(QString::fromStdString(endpointKey(node)));
            co_await m_state.services().mergeProbeResults(region, probed);
            if (!*alive)
                co_return;
            poolListOrNew(m_state.nodePool, region.toStdString()) =
                m_state.services().healthCandidates(region, m_state.exitMode, {});
        } catch (const std::exception &e) {
            const QString text = QString::fromUtf8(e.what());
            vlog("POOL", QStringLiteral("refresh of %1 failed: %2").arg(region, text.left(120)));
            if (!*alive)
                co_return;
            if (isOfflineFailureText(text)) {
                m_state.offlineBackoffUntil = Clock::nowMs() + kOfflineBackoff.count();
                break;
            }
        }
    }
    if (!*alive)
        co_return;
    storePool();
}

void FailoverController::noteRefreshFailure(const QString &text)
{
    vlog("POOL", QStringLiteral("free pool refresh failed: %1").arg(text.left(120)));
    if (isOfflineFailureText(text))
        m_state.offlineBackoffUntil = Clock::nowMs() + kOfflineBackoff.count();
}

void FailoverController::storePool()
{
    try {
        PreferenceStore::instance().setString(settings_key::kCachedNodesPool,
                                              QString::fromStdString(HomeState::poolToJsonText(m_state.nodePool)));
    } catch (const std::exception &e) {
        vlog("CACHE", QStringLiteral("node pool not stored: %1").arg(QString::fromUtf8(e.what())));
    }
    if (m_state.isMounted())
        m_state.notifyChanged();
}

void FailoverController::onRotationTick()
{
    if (!m_state.isMounted() || !m_state.inForeground || m_state.connectedOnCustomPool)
        return;
    if (m_state.engineStatus == kStarted && !m_state.isConnecting && !m_state.isBusy)
        runDetached(refreshNodePool(), "POOL");
}

} // namespace velto
