#include "app/connection/connect_flow.h"

#include "app/connection/connection_supervisor.h"
#include "app/connection/exit_modes.h"
#include "app/connection/home_state.h"
#include "app/connection/tunnel_verifier.h"
#include "app/core/text_table.h"
#include "app/engine/engine_service.h"
#include "app/platform/async_helpers.h"
#include "app/platform/clock.h"
#include "app/platform/detached.h"
#include "app/platform/log.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"

#include <QCoroTimer>
#include <QPointer>
#include <QTimer>
#include <coroutine>
#include <set>

namespace velto {

namespace {

using namespace connect_timing;

const std::string kPoolAuto = "AUTO";
const std::string kPoolCustom = "CUSTOM";
const QString kFreeSource = QStringLiteral("free_scraped");
const QString kSharedSource = QStringLiteral("community_shared");
const QString kResidential = QStringLiteral("residential");

NodeList *poolEntry(NodePool &pool, const std::string &key)
{
    for (auto &[k, nodes] : pool)
        if (k == key)
            return &nodes;
    return nullptr;
}

void poolSet(NodePool &pool, const std::string &key, NodeList nodes)
{
    if (NodeList *entry = poolEntry(pool, key))
        *entry = std::move(nodes);
    else
        pool.emplace_back(key, std::move(nodes));
}

// Adds the nodes of `more` to `pool`, key by key, keeping the order.
void poolAdd(NodePool &pool, const NodePool &more)
{
    for (const auto &[key, nodes] : more) {
        if (NodeList *entry = poolEntry(pool, key))
            entry->insert(entry->end(), nodes.begin(), nodes.end());
        else
            pool.emplace_back(key, nodes);
    }
}

int poolSize(const NodePool &pool)
{
    int n = 0;
    for (const auto &entry : pool)
        n += int(entry.second.size());
    return n;
}

NodeList firstN(const NodeList &nodes, int n)
{
    return NodeList(nodes.begin(), nodes.begin() + std::min<std::ptrdiff_t>(n, std::ptrdiff_t(nodes.size())));
}

QString endpointKeyOf(const NodeRecord &node)
{
    return QString::fromStdString(endpointKey(node));
}

std::set<QString> endpointKeysOf(const NodePool &pool)
{
    std::set<QString> keys;
    for (const auto &entry : pool)
        for (const auto &node : entry.second)
            keys.insert(endpointKeyOf(node));
    return keys;
}

// Resumes on a later turn of the event loop, after every event already
// queued for `context` (the engine's status events go to the home state
// the same way, so they have been handled when this resumes).
struct NextTurn {
    QObject *context;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const
    {
        QMetaObject::invokeMethod(context, [h] { h.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

QCoro::Task<> sleepFor(std::chrono::milliseconds duration)
{
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    timer.start(duration);
    co_await qCoro(timer).waitForTimeout();
}

} // namespace

ConnectFlow::ConnectFlow(HomeState &state) : m_state(state), m_runCancel(CancelToken::create()) {}

bool ConnectFlow::runCurrent(int runGeneration) const
{
    return m_state.isMounted() && m_state.generation == runGeneration;
}

void ConnectFlow::releaseBusy(int runGeneration)
{
    // A disconnect has already released it; a newer run owns it now.
    if (m_state.generation == runGeneration)
        m_state.isBusy = false;
}

QStringList ConnectFlow::excludedList() const
{
    return QStringList(m_state.excludedNodeKeys.begin(), m_state.excludedNodeKeys.end());
}

QCoro::Task<> ConnectFlow::toggleConnection()
{
    const bool running = m_state.engineStatus == engine_status::kStarted
                         || m_state.engineStatus == engine_status::kStarting || m_state.isConnecting;
    if (running)
        co_await disconnect();
    else
        co_await connectRun();
}

QCoro::Task<> ConnectFlow::disconnect()
{
    HomeState &s = m_state;
    ++s.generation;
    abandonFetches();
    s.isBusy = false;
    s.onFallback = false;
    s.healthTimer.reset();
    s.update([&] {
        s.isConnecting = false;
        s.tunnelVerified = false;
        s.connectProgress = 0;
        s.statusText = velto::tr("status_stopping");
    });
    if (EngineService *engine = s.services().engine)
        co_await engine->stopCore();
}

QCoro::Task<> ConnectFlow::connectRun()
{
    HomeState &s = m_state;
    HomeStateServices &services = s.services();

    // Entitlement: the paid pools need an account that may use them now.
    if (s.routingMode != routing_mode::kDirect) {
        const bool useCustom = co_await services.loadUseCustomPool();
        NodeList custom;
        if (useCustom)
            custom = co_await services.loadCustomPoolNodes();
        if (custom.empty() && s.exitMode != exit_mode::kFreeOnly && !s.exitModes().canUsePaidPool()) {
            if (s.exitMode == exit_mode::kResidentialOnly) {
                // Residential users are never moved to the public pool silently.
                if (HomeScreenHooks *hooks = s.screenHooks())
                    co_await hooks->showVipDepletedDialog(true);
                co_return;
            }
            co_await s.exitModes().setExitMode(exit_mode::kFreeOnly);
            co_await s.exitModes().refreshCustomPoolSummary();
            QPointer<HomeState> state(&s);
            QTimer::singleShot(0, &s, [state] {
                if (state && state->isMounted() && state->screenHooks())
                    runDetached(state->screenHooks()->showVipDepletedDialog(false), "VIP_DIALOG");
            });
        }
    }

    // Start of the run.
    s.excludedNodeKeys.clear();
    s.failoverBatch = 0;
    s.isBusy = true;
    s.healthTimer.reset();
    const int runGeneration = ++s.generation;
    abandonFetches();
    s.update([&] {
        s.isConnecting = true;
        s.tunnelVerified = false;
        s.connectProgress = 0.15;
        s.routeLabel.clear();
        s.speedTestLabel.clear();
        s.statusText = velto::tr("stage_sync_nodes");
    });

    QString failure;
    try {
        co_await runAttempts(runGeneration);
    } catch (const std::exception &e) {
        failure = errorDisplayText(e);
    } catch (...) {
        failure = QStringLiteral("Exception: unknown failure");
    }
    if (failure.isEmpty())
        co_return;

    try {
        vlog("CONNECT", QStringLiteral("connect failed: %1").arg(failure.left(160)));
        const QString region = s.selectedRegions.isEmpty() ? QString() : s.selectedRegions.first();
        if (services.reportConnectFailure)
            services.reportConnectFailure(failure, region);
        const bool shown = s.update([&] {
            s.isConnecting = false;
            s.engineStatus = engine_status::kStopped;
            s.statusText = velto::tr("status_fail", {{"err", failure}});
        });
        if (shown && s.screenHooks())
            s.screenHooks()->showSnackBar(failure, SnackKind::Failure);
    } catch (...) {
        vlog("CONNECT", QStringLiteral("failure handling failed"));
    }
    releaseBusy(runGeneration);
}

QCoro::Task<> ConnectFlow::runAttempts(int runGeneration)
{
    HomeState &s = m_state;
    HomeStateServices &services = s.services();
    EngineService *engine = services.engine;
    if (!engine)
        throw VeltoError(QStringLiteral("No engine service"));
    const qint64 deadline = Clock::nowMs() + kConnectDeadline.count();

    // Direct routing: no pool, no probing, no verification; the "Started"
    // reaction sets the connected state and, isBusy being free by then, arms
    // the timers.
    if (s.routingMode == routing_mode::kDirect) {
        const std::string config = CoreConfigBuilder::buildCoreConfig(s.lanShare, s.appRules, s.exitMode,
                                                                      s.localProxyPort, {}, s.routingMode);
        co_await engine->startCore(QString::fromStdString(config), s.localProxyPort);
        releaseBusy(runGeneration);
        co_return;
    }

    // Pool choice.
    const QStringList regions = regionsToFetch();
    NodePool pool;
    s.onFallback = false;
    s.fallbackBackoffMinutes = 2;
    s.lastPublicReloadAt.reset();
    NodeList backups;

    const bool useCustom = co_await services.loadUseCustomPool();
    NodeList custom;
    if (useCustom)
        custom = co_await services.loadCustomPoolNodes();
    s.connectedOnCustomPool = useCustom && !custom.empty();

    if (s.connectedOnCustomPool) {
        pool.emplace_back(kPoolCustom, firstN(custom, kMaxCustomNodes));
    } else if (s.exitMode == exit_mode::kFreeOnly) {
        const NodeList fetched = co_await fetchLimited(QString::fromStdString(kPoolAuto), true, kFreePoolFetchSize,
                                                       kFreePoolFetchLimit);
        NodeList publicNodes;
        for (const auto &node : filterNodesByExitMode(fetched)) {
            if (ConnectionSupervisor::isFallbackNode(node))
                backups.push_back(node);
            else
                publicNodes.push_back(node);
        }
        if (!publicNodes.empty())
            poolAdd(pool, services.groupNodesByCountry(publicNodes));
        if (pool.empty()) {
            // The pool of the last good connection stands in.
            const NodePool cached = s.nodePool;
            for (const auto &[key, nodes] : cached) {
                NodeList kept;
                for (const auto &node : filterNodesByExitMode(nodes))
                    if (!ConnectionSupervisor::isFallbackNode(node))
                        kept.push_back(node);
                if (!kept.empty())
                    poolSet(pool, key, firstN(kept, kStandInNodes));
            }
        }
    } else {
        // Every region at once; each fetch ends by its own limit.
        std::vector<QCoro::Task<std::pair<QString, NodeList>>> fetches;
        for (const QString &region : regions)
            fetches.push_back(fetchRegionNodes(region));
        std::vector<std::pair<QString, NodeList>> results;
        for (auto &fetch : fetches)
            results.push_back(co_await std::move(fetch));
        for (const auto &[region, nodes] : results)
            if (!nodes.empty())
                poolSet(pool, region.toStdString(), nodes);
        for (const QString &region : regions) {
            const NodeList *entry = poolEntry(pool, region.toStdString());
            if (entry && !entry->empty())
                continue;
            NodeList candidates = services.healthCandidates(region, s.exitMode, s.excludedNodeKeys);
            if (candidates.empty()) {
                if (const NodeList *cached = poolEntry(s.nodePool, region.toStdString()))
                    candidates = *cached;
            }
            const NodeList kept = filterNodesByExitMode(candidates);
            if (!kept.empty())
                poolSet(pool, region.toStdString(), firstN(kept, kStandInNodes));
        }
    }

    if (!runCurrent(runGeneration)) {
        releaseBusy(runGeneration);
        co_return;
    }
    s.update([&] { s.connectProgress = 0.35; });

    // Probing.
    NodePool alive = co_await services.probeNodes(pool, s.excludedNodeKeys);
    if (!alive.empty()) {
        const std::set<QString> answered = endpointKeysOf(alive);
        for (const auto &entry : pool)
            for (const auto &node : entry.second)
                if (!answered.count(endpointKeyOf(node)))
                    s.excludedNodeKeys.insert(endpointKeyOf(node));
    }
    if (alive.empty() && s.connectedOnCustomPool) {
        // Custom nodes may refuse plain TCP probes and still carry traffic.
        if (const NodeList *customNodes = poolEntry(pool, kPoolCustom))
            alive.emplace_back(kPoolCustom, *customNodes);
    }
    if (alive.empty() && !s.connectedOnCustomPool) {
        const QStringList selected = s.selectedRegions;
        for (const QString &region : selected) {
            NodeList candidates = services.healthCandidates(region, s.exitMode, {});
            if (!candidates.empty())
                poolSet(alive, region.toStdString(), std::move(candidates));
        }
    }

    // Attempts.
    NodePool attempt = std::move(alive);
    bool verified = false;
    for (int attemptNo = 1; attemptNo <= kMaxAttempts; ++attemptNo) {
        if (!runCurrent(runGeneration)) {
            releaseBusy(runGeneration);
            co_return;
        }
        if (Clock::nowMs() > deadline)
            break;

        const bool freeRescue = !s.connectedOnCustomPool && attempt.empty() && s.exitMode == exit_mode::kFreeOnly;
        if (freeRescue && !backups.empty()) {
            co_await activateBackups(attempt, backups);
        } else if (freeRescue) {
            s.update([&] {
                s.connectProgress = 0.55;
                s.statusText = velto::tr("stage_switch_batch");
            });
            const NodeList fetched = co_await fetchLimited(QString::fromStdString(kPoolAuto), true,
                                                           kFreePoolFetchSize, kFreePoolFetchLimit);
            NodeList batch;
            for (const auto &node : filterNodesByExitMode(fetched)) {
                if (ConnectionSupervisor::isFallbackNode(node)) {
                    const std::string key = endpointKey(node);
                    const bool known = std::any_of(backups.begin(), backups.end(),
                                                   [&](const NodeRecord &b) { return endpointKey(b) == key; });
                    if (!known)
                        backups.push_back(node);
                } else {
                    batch.push_back(node);
                }
            }
            if (!batch.empty()) {
                const NodePool grouped = services.groupNodesByCountry(batch);
                const NodePool probed = co_await services.probeNodes(grouped, s.excludedNodeKeys);
                if (!probed.empty()) {
                    const std::set<QString> answered = endpointKeysOf(probed);
                    for (const auto &node : batch)
                        if (!answered.count(endpointKeyOf(node)))
                            s.excludedNodeKeys.insert(endpointKeyOf(node));
                    poolAdd(attempt, probed);
                }
            }
            if (attempt.empty() && !backups.empty())
                co_await activateBackups(attempt, backups);
        }
        if (attempt.empty())
            break;

        const NodePool attemptPool = attempt;
        for (const auto &[key, nodes] : attemptPool) {
            co_await services.mergeProbeResults(QString::fromStdString(key), nodes);
            poolSet(s.nodePool, key, nodes);
        }
        const int n = poolSize(attempt);
        if (runCurrent(runGeneration)) {
            s.update([&] {
                s.connectProgress = attemptNo == 1 ? 0.65 : 0.85;
                s.statusText = velto::tr("stage_verify_tunnel", {{"n", QString::number(n)}});
            });
        }
        if (!backups.empty())
            s.fallbackNodes = backups;

        const bool withBackupGroup = s.exitMode == exit_mode::kFreeOnly && !s.onFallback;
        const std::string config = CoreConfigBuilder::buildCoreConfig(
            s.lanShare, s.appRules, s.exitMode, s.localProxyPort, attempt, s.routingMode,
            withBackupGroup ? s.fallbackNodes : NodeList{}, s.onFallback);
        s.connectStartedAt = Clock::nowMs();
        co_await engine->startCore(QString::fromStdString(config), s.localProxyPort);
        co_await sleepFor(kAfterStartWait);
        if (!runCurrent(runGeneration)) {
            releaseBusy(runGeneration);
            co_return;
        }
        verified = co_await s.verifier().verifyConnection(runGeneration);
        if (verified)
            break;
        co_await engine->stopCore();
        co_await sleepFor(kBetweenAttemptsWait);
        attempt.clear();
    }

    // The last start, on the backup nodes of the free pool, even past the deadline.
    if (runCurrent(runGeneration) && !verified && s.exitMode == exit_mode::kFreeOnly && !s.onFallback
        && !backups.empty()) {
        s.onFallback = true;
        const NodePool groups = services.groupNodesByCountry(backups);
        const NodePool probed = co_await services.probeNodes(groups, {});
        const NodePool use = probed.empty() ? groups : probed;
        if (!use.empty() && runCurrent(runGeneration)) {
            const int n = poolSize(use);
            s.update([&] {
                s.connectProgress = 0.9;
                s.statusText = velto::tr("stage_verify_tunnel", {{"n", QString::number(n)}});
            });
            const std::string config = CoreConfigBuilder::buildCoreConfig(s.lanShare, s.appRules, s.exitMode,
                                                                          s.localProxyPort, use, s.routingMode);
            s.connectStartedAt = Clock::nowMs();
            co_await engine->startCore(QString::fromStdString(config), s.localProxyPort);
            co_await sleepFor(kAfterStartWait);
            if (runCurrent(runGeneration))
                verified = co_await s.verifier().verifyConnection(runGeneration);
        }
    }

    // Outcome.
    if (!runCurrent(runGeneration)) {
        releaseBusy(runGeneration);
        co_return;
    }
    if (!verified) {
        co_await finishUnverified(runGeneration);
        co_return;
    }
    try {
        PreferenceStore::instance().setString(settings_key::kCachedNodesPool,
                                              QString::fromStdString(HomeState::poolToJsonText(s.nodePool)));
    } catch (const std::exception &e) {
        vlog("CONNECT", QStringLiteral("pool not cached: %1").arg(QString::fromUtf8(e.what())));
    }
    releaseBusy(runGeneration);
    if (s.engineStatus == engine_status::kStarted && s.tunnelVerified)
        s.supervisor().armHealthTimers();
    if (!s.uidHash.isEmpty() && services.sendHeartbeat) {
        QString region;
        if (!attempt.empty())
            region = QString::fromStdString(attempt.front().first);
        else if (!s.selectedRegions.isEmpty())
            region = s.selectedRegions.first();
        else
            region = QStringLiteral("HK");
        runDetached(services.sendHeartbeat(region, s.uidHash), "HEARTBEAT");
    }
}

QCoro::Task<> ConnectFlow::activateBackups(NodePool &attempt, const NodeList &backups)
{
    m_state.onFallback = true;
    const NodePool groups = m_state.services().groupNodesByCountry(backups);
    const NodePool probed = co_await m_state.services().probeNodes(groups, {});
    poolAdd(attempt, probed.empty() ? groups : probed);
}

QCoro::Task<> ConnectFlow::finishUnverified(int runGeneration)
{
    HomeState &s = m_state;
    if (EngineService *engine = s.services().engine)
        co_await engine->stopCore();
    // Let the reaction to this stop's "Stopped" event run first, so the
    // failure text below is the one that stays.
    co_await NextTurn{&s};
    if (s.generation != runGeneration)
        co_return;  // a newer run or a disconnect owns the state now
    s.isBusy = false;
    s.healthTimer.reset();
    s.rotationTimer.reset();
    if (s.services().stopTrafficSession)
        s.services().stopTrafficSession();
    s.update([&] {
        s.engineStatus = engine_status::kStopped;
        s.isConnecting = false;
        s.tunnelVerified = false;
        s.connectProgress = 0;
        s.connectStartedAt.reset();
        s.uploadSpeedText = QStringLiteral("0 B/s");
        s.downloadSpeedText = QStringLiteral("0 B/s");
        s.paidUsageText = QStringLiteral("0 B");
        s.freeUsageText = QStringLiteral("0 B");
        s.statusText = velto::tr("connect_timeout_30s");
    });
}

QCoro::Task<NodeList> ConnectFlow::fetchLimited(QString region, bool freeOnly, int limit,
                                                std::chrono::milliseconds timeLimit)
{
    // At the limit, or when the run is abandoned, the request is aborted
    // rather than left to end by its own transport time-out.
    auto cancel = CancelToken::create();
    CancelRegistration abandoned(m_runCancel, [cancel] { cancel->cancel(); });
    try {
        QCoro::Task<NodeList> fetch =
            trackedInBackground(m_state.services().fetchNodes(region, excludedList(), freeOnly, limit, cancel));
        std::optional<NodeList> nodes = co_await withTimeout(std::move(fetch), timeLimit, cancel);
        if (!nodes) {
            vlog("CONNECT", QStringLiteral("node fetch for %1 passed its limit").arg(region));
            co_return NodeList{};
        }
        co_return NodeList(std::move(*nodes));
    } catch (const std::exception &e) {
        if (cancel->isCancelled())
            vlog("CONNECT", QStringLiteral("node fetch for %1 aborted").arg(region));
        else
            vlog("CONNECT", QStringLiteral("node fetch for %1 failed: %2").arg(region, QString::fromUtf8(e.what()).left(120)));
    }
    co_return NodeList{};
}

void ConnectFlow::abandonFetches()
{
    // On a later turn: the fetches' waiters must not resume inside the
    // caller, which is in the middle of changing the state.
    std::shared_ptr<CancelToken> previous = std::exchange(m_runCancel, CancelToken::create());
    QTimer::singleShot(0, [previous] { previous->cancel(); });
}

QCoro::Task<std::pair<QString, NodeList>> ConnectFlow::fetchRegionNodes(QString regionCode)
{
    const NodeList fetched = co_await fetchLimited(regionCode, false, kRegionFetchSize, kRegionFetchLimit);
    co_return std::make_pair(regionCode, filterNodesByExitMode(fetched));
}

bool ConnectFlow::filterNodesByExitMode(const NodeRecord &node) const
{
    if (m_state.excludedNodeKeys.contains(endpointKeyOf(node)))
        return false;
    const QString source = QString::fromStdString(nodeText(node, "source_type"));
    const QString ipType = QString::fromStdString(nodeText(node, "ip_type", "standard")).toLower();
    if (m_state.exitMode == exit_mode::kFreeOnly)
        return source == kFreeSource || ConnectionSupervisor::isFallbackNode(node);
    if (m_state.exitMode == exit_mode::kResidentialOnly)
        return source == kSharedSource && ipType == kResidential;
    return true;
}

NodeList ConnectFlow::filterNodesByExitMode(const NodeList &nodes) const
{
    NodeList kept;
    for (const auto &node : nodes)
        if (filterNodesByExitMode(node))
            kept.push_back(node);
    return kept;
}

QStringList ConnectFlow::regionsToFetch() const
{
    QStringList regions = m_state.selectedRegions;
    for (const RoutingRule &rule : m_state.appRules) {
        if (!rule.enabled)
            continue;
        const QString code = rule.targetRegion.trimmed().toUpper();
        if (code.isEmpty() || code == QLatin1String("DIRECT") || code == QLatin1String("AUTO")
            || regions.contains(code) || regions.size() >= kMaxRegions)
            continue;
        regions.append(code);
    }
    return regions;
}

QCoro::Task<bool> ConnectFlow::connectWithPool(NodePool pool, bool useBackupGroup)
{
    HomeState &s = m_state;
    for (const auto &[key, nodes] : pool) {
        if (nodes.empty())
            continue;
        const NodeRecord &first = nodes.front();
        s.currentNodeKey = endpointKeyOf(first);
        s.routeLabel = s.supervisor().connectedNodeLabel(QString::fromStdString(pool.front().first), first);
        s.speedTestLabel.clear();
        break;
    }
    if (!reconnectBackups.empty())
        s.fallbackNodes = reconnectBackups;
    const bool withBackupGroup = !s.connectedOnCustomPool && s.exitMode == exit_mode::kFreeOnly && useBackupGroup;
    const std::string config = CoreConfigBuilder::buildCoreConfig(s.lanShare, s.appRules, s.exitMode, s.localProxyPort,
                                                                  pool, s.routingMode,
                                                                  withBackupGroup ? s.fallbackNodes : NodeList{},
                                                                  s.onFallback);
    EngineService *engine = s.services().engine;
    if (!engine)
        throw VeltoError(QStringLiteral("No engine service"));
    co_await engine->startCore(QString::fromStdString(config), s.localProxyPort);
    co_await sleepFor(kAfterStartWait);
    const bool verified = co_await s.verifier().verifyConnection(s.generation);
    co_return verified;
}

} // namespace velto
