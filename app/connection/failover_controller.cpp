/*
 * Keeps a running connection usable. Repeated failed tunnel checks lead to a failover, which first
 * tries remedies inside the running engine and then stops it and reconnects with other nodes.
 * Beside that, a rotation tick refreshes the node pool and, in free mode, leads a connection on
 * the backup group back to the public nodes, by a group switch or by a reload that turns into a
 * failover when it proves nothing. The long operations share the state object and hold a guard
 * that they ask after waits; one that begins a new run makes the older guards stale, so the older
 * operations stop without touching the state.
 */
#include "app/connection/failover_controller.h"

#include "app/connection/connect_flow.h"
#include "app/connection/connection_supervisor.h"
#include "app/connection/home_state.h"
#include "app/connection/probe_result.h"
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
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <set>

namespace velto {

// After a wait the guard is asked first: once it is stale the state (and this
// object with it) may be gone, and even reading m_state would touch freed memory.

namespace {

// Group names handed to hotSwitchOutbound: the fallback one leaves the public nodes, the public
// one returns to them. Both are used only while engineSession.fallbackSplit is set.
const QString kTagPublic = QStringLiteral("outbound-public");
const QString kTagFallback = QStringLiteral("outbound-fallback");

// The clamp gives a floor as well as a ceiling: 2 becomes 4, 8 would become 16 and is cut to 10,
// and 0 becomes 2.
int doubledBackoff(int minutes)
{
    return std::clamp(minutes * 2, 2, 10);
}


// A pool is a sequence of pairs, so the lookup is linear and the first match wins. The pointer
// leads into the pool itself and must not be kept while entries are added to the pool.
NodeList *poolList(NodePool &pool, const std::string &key)
{
    auto it = std::find_if(pool.begin(), pool.end(), [&](const auto &e) { return e.first == key; });
    return it == pool.end() ? nullptr : &it->second;
}

// Adds a key only after the lookup failed, which keeps keys unique. Callers can therefore assign
// to the result to replace a region's list, or push to it to extend the list.
NodeList &poolListOrNew(NodePool &pool, const std::string &key)
{
    if (NodeList *list = poolList(pool, key))
        return *list;
    pool.emplace_back(key, NodeList{});
    return pool.back().second;
}

// Both conditions must hold. The address type is compared without regard to case, and "standard"
// is passed as its default, which does not count as residential.
bool isResidentialShared(const NodeRecord &node)
{
    return nodeText(node, "source_type") == "community_shared"
           && QString::fromStdString(nodeText(node, "ip_type", "standard")).toLower() == QStringLiteral("residential");
}

// The minimum keeps the end iterator inside the list: asking for 5 of 3 nodes returns the 3.
NodeList firstOf(const NodeList &nodes, size_t count)
{
    return NodeList(nodes.begin(), nodes.begin() + std::min(count, nodes.size()));
}

// A missing or non-numeric measurement counts as 9999, so such a node sorts behind those that
// answered faster instead of looking like the fastest.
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
    // Plain substrings, compared without case: "HTTP 503" contains the first marker, "HTTP 404"
    // does not.
    static const char *const kMarkers[] = {"HTTP 5",           "SocketException",     "TimeoutException",
                                           "timed out",        "Connection refused",  "Network unreachable",
                                           "Host unreachable", "Network access is disabled"};
    for (const char *marker : kMarkers)
        if (text.contains(QString::fromUtf8(marker), Qt::CaseInsensitive))
            return true;
    // The platform names the host: "Host example.net not found".
    static const QRegularExpression hostNotFound(QStringLiteral("\\bHost \\S* ?not found"),
                                                 QRegularExpression::CaseInsensitiveOption);
    // The name and the blank after it are optional in the pattern, so "Host not found" matches as
    // well as a text that names the host.
    return hostNotFound.match(text).hasMatch();
}

// Returned by value, so an exclusion added while a probe is waiting does not change the set that
// probe was given.
QSet<QString> FailoverController::excludedSet() const
{
    return m_state.excludedNodeKeys;
}

// The same keys in the list form that fetchNodes takes. Their order is that of the hash set and
// carries no meaning.
QStringList FailoverController::excludedList() const
{
    return QStringList(m_state.excludedNodeKeys.begin(), m_state.excludedNodeKeys.end());
}

bool FailoverController::freeOnly() const
{
    return exitModeOf(m_state.exitMode) == ExitMode::FreeOnly;
}

TextRef FailoverController::noNodesText() const
{
    return TextRef::key(freeOnly() ? "status_no_nodes_free" : "status_no_nodes");
}

// Only records the idle state and does not stop anything itself. Callers must have run stopCore
// first, or the state would say Stopped over a running engine.
void FailoverController::enterIdleWithText(PhaseSet from, const TextRef &text)
{
    m_state.transition(from, {ConnectionPhase::Idle, EngineState::Stopped, text});
}

// A stop that throws is logged and passed over. The result therefore says only whether the guard
// is still current, not whether the engine stopped; on false the caller must return without
// touching the state.
QCoro::Task<bool> FailoverController::stopCore(ScopeGuard guard)
{
    if (!guard.isCurrent())
        co_return false;
    try {
        if (m_state.services().engineCalls.stop)
            co_await m_state.services().engineCalls.stop();
    } catch (const std::exception &e) {
        vlog("FALLBACK", QStringLiteral("engine stop failed: %1").arg(errorDisplayText(e)));
    }
    co_return guard.isCurrent();
}

// Builds the document from the given pool and the stored backup nodes. Exceptions are not caught
// here, so the caller has to handle a start that throws, as idleReloadPublicPool does.
QCoro::Task<bool> FailoverController::startCore(ScopeGuard guard, NodePool pool)
{
    if (!guard.isCurrent())
        co_return false;
    EngineDocument document = m_state.connectFlow().buildDocument(pool, m_state.fallbackNodes, false);
    const bool current = co_await m_state.connectFlow().startEngine(guard, std::move(document));
    co_return current;
}

// The guard is asked before the wait because the sleep call is reached through m_state, and again
// after it so the caller can act on the result directly.
QCoro::Task<bool> FailoverController::pause(ScopeGuard guard, std::chrono::milliseconds duration)
{
    if (!guard.isCurrent())
        co_return false;
    co_await m_state.services().engineCalls.sleep(duration);
    co_return guard.isCurrent();
}

// ---- probes --------------------------------------------------------------

QCoro::Task<bool> FailoverController::checkTunnelOnce()
{
    // Through the engine's own mixed port: a check that bypassed the tunnel
    // would call a dead tunnel healthy.
    const std::optional<int> ms = co_await m_state.services().engineCalls.checkThroughTunnel(
        m_state.localProxyPort, QString::fromStdString(deployment().checkUrl), kProbeLimit);
    // Any measured time counts as success, even 0 ms; only an empty result is a failure. The guard
    // is left to probeTunnel, which asks it right after this call.
    co_return ms.has_value();
}

// A step set in the services replaces the verifier. That step does not receive the guard, so its
// answer is joined with the guard afterwards; false can then mean a failed switch or a stale run,
// and the caller must ask the guard to tell them apart.
QCoro::Task<bool> FailoverController::switchInPlace(ScopeGuard guard)
{
    if (const auto &step = m_state.services().steps.switchInPlace) {
        const bool ok = co_await step();
        co_return ok && guard.isCurrent();
    }
    const bool ok = co_await m_state.verifier().switchInPlace(guard);
    co_return ok;
}

// Follows the pattern of switchInPlace with a target group. Callers check the guard before they
// read the result, because a stale run must not be taken for a refused switch and answered with
// the next remedy.
QCoro::Task<bool> FailoverController::hotSwitchOutbound(ScopeGuard guard, QString group)
{
    if (const auto &step = m_state.services().steps.hotSwitchOutbound) {
        const bool ok = co_await step(std::move(group));
        co_return ok && guard.isCurrent();
    }
    const bool ok = co_await m_state.verifier().hotSwitchOutbound(guard, std::move(group));
    co_return ok;
}

// Here the replacement step gets the guard too, yet its answer is still joined with it, so a run
// that went stale during the check cannot report a verified connection.
QCoro::Task<bool> FailoverController::verifyConnection(ScopeGuard guard)
{
    if (const auto &step = m_state.services().steps.verifyConnection) {
        const bool ok = co_await step(guard);
        co_return ok && guard.isCurrent();
    }
    const bool ok = co_await m_state.verifier().verifyConnection(guard);
    co_return ok;
}

// The answer of a replacement step is not joined with the guard here. The reconnect therefore asks
// the guard after each call, before it acts on true or false.
QCoro::Task<bool> FailoverController::connectWithPool(ScopeGuard guard, NodePool pool, bool useBackupGroup)
{
    // An engine that does not come up is a failed start like any other: the
    // reconnect must still release the engine and end in a known state.
    try {
        bool ok = false;
        if (const auto &step = m_state.services().steps.connectWithPool)
            ok = co_await step(std::move(pool), useBackupGroup);
        else
            ok = co_await m_state.connectFlow().connectWithPool(guard, std::move(pool), useBackupGroup);
        co_return ok;
    } catch (const std::exception &e) {
        vlog("FALLBACK", QStringLiteral("engine start failed: %1").arg(QString::fromUtf8(e.what()).left(120)));
        co_return false;
    }
}

// Needs a definite answer: without an isRunning callback the engine is taken to be still there,
// and the callers keep treating the connection as one that can be failed over.
bool FailoverController::engineGone() const
{
    const auto &isRunning = m_state.services().engineCalls.isRunning;
    return isRunning && !isRunning();
}

// Asked again at the start of each probe round, because the app may have left the foreground, or
// another operation may have started, during the retry pause.
bool FailoverController::mayProbe() const
{
    return m_state.inForeground && m_state.connectedAndIdle();
}

QCoro::Task<> FailoverController::probeTunnel()
{
    // Takes the guard of the present run instead of beginning a new one, so a probe does not end
    // other work on the connection, while a new run ends the probe.
    const ScopeGuard guard = m_state.runGuard();
    while (true) {
        if (!guard.isCurrent() || !mayProbe())
            co_return;
        const bool ok = co_await checkTunnelOnce();
        if (!guard.isCurrent())
            co_return;
        if (ok) {
            m_state.probeFailureCount = 0;
            // The success is credited to the first selected region, and only when both a node and
            // a region are known. It is started on its own, so the probe does not wait for it to
            // finish.
            if (!m_state.currentNodeKey.isEmpty() && !m_state.selectedRegions.isEmpty() && m_state.services().recordNodeSuccess)
                m_state.startInRun(
                    m_state.services().recordNodeSuccess(m_state.selectedRegions.first(), m_state.currentNodeKey),
                    "VAULT");
            // An unverified engine that answers is connected again.
            if (m_state.phase() == ConnectionPhase::Suspect && m_state.connectedAndIdle())
                m_state.transition({ConnectionPhase::Suspect},
                                   {ConnectionPhase::Connected, std::nullopt,
                                    TextRef::key("status_connected_ok", {{"mode", m_state.supervisor().routingModeText()}})});
            co_return;
        }
        // Only failures in a row add up, since a success sets the count back to 0. Below the limit
        // the loop waits kProbeRetryDelay and checks again; at the limit it hands over to the
        // failover.
        m_state.probeFailureCount += 1;
        if (m_state.probeFailureCount >= kProbeStrikes) {
            // Cleared before the failover, so the connection that comes out of it starts without
            // the strikes of the old one.
            m_state.probeFailureCount = 0;
            co_await failoverToNextNode();
            co_return;
        }
        if (!co_await pause(guard, kProbeRetryDelay))
            co_return;
    }
}

// ---- failover ------------------------------------------------------------

QCoro::Task<> FailoverController::failoverToNextNode()
{
    // Only a running connection that no other operation acts on; the
    // failover then owns the connection: a probe, a speed test or a check
    // still under way ends without touching it.
    if (!m_state.connectedAndIdle() || !m_state.inForeground)
        co_return;
    const ScopeGuard guard = m_state.beginRun();
    m_state.transition(phases::kSettled, {ConnectionPhase::Checking, std::nullopt, TextRef::key("status_failover")});

    // 1. The engine's own remedy: adopt the fastest member of the group.
    const bool adopted = co_await switchInPlace(guard);
    if (!guard.isCurrent() || adopted)
        co_return;

    // 2. The custom pool is never left by a failover.
    if (m_state.connectedOnCustomPool) {
        // Declared connected again although the in-place switch did not help. The engine keeps
        // running, and later failed probes can bring the failover back to this point.
        m_state.transition({ConnectionPhase::Checking}, {ConnectionPhase::Connected, std::nullopt,
                            TextRef::key("status_connected_ok", {{"mode", m_state.supervisor().routingModeText()}})});
        co_return;
    }

    // 3. In the free pool, the backup group without a restart.
    if (freeOnly() && !m_state.onFallback && m_state.engineSession.fallbackSplit) {
        // Tried only when the running engine has the split groups and is not on the backup group
        // already; otherwise the switch would have no other group to go to.
        const bool switched = co_await hotSwitchOutbound(guard, kTagFallback);
        if (!guard.isCurrent())
            co_return;
        if (switched) {
            // The difference is cut to whole seconds, so 59999 ms counts as 59. Falling back soon
            // after a return to the public nodes means they failed again, so the wait grows from 2
            // to 4, 8 and then 10 minutes; otherwise it starts again at 2.
            const bool recentReload = m_state.lastPublicReloadAt
                                      && (Clock::nowMs() - *m_state.lastPublicReloadAt) / 1000 < kRecentReloadSeconds;
            m_state.transition({ConnectionPhase::Checking, ConnectionPhase::Connected},
                               {.to = ConnectionPhase::Connected, .onFallback = true}, [&] {
                                   m_state.fallbackBackoffMinutes =
                                       recentReload ? doubledBackoff(m_state.fallbackBackoffMinutes) : 2;
                               });
            co_return;
        }
    }

    // 4. Exclude the node in use, then reconnect with fresh nodes.
    if (!m_state.currentNodeKey.isEmpty())
        excludeNode(m_state.currentNodeKey);

    if (m_state.failoverBatch < batchLimit()) {
        // Counted before the reconnect, so one that fails uses up a try as well. A limit of 2, for
        // example, would allow two reconnects and let the next failover stop the engine.
        m_state.failoverBatch += 1;
        co_await reconnect(guard);
        co_return;
    }
    // Chosen before the stop, because the exit mode could change during that wait and the text
    // should fit the mode in which the nodes ran out.
    const TextRef text = noNodesText();
    if (!co_await stopCore(guard))
        co_return;
    enterIdleWithText({ConnectionPhase::Checking}, text);
}

// The key joins the set that later fetches and probes receive, and the node leaves the lists of
// all regions at once, since one endpoint can stand in several. A region emptied this way keeps
// its entry in the pool.
void FailoverController::excludeNode(const QString &key)
{
    m_state.excludedNodeKeys.insert(key);
    const std::string endpoint = key.toStdString();
    for (auto &[region, nodes] : m_state.nodePool)
        nodes.erase(std::remove_if(nodes.begin(), nodes.end(),
                                   [&](const NodeRecord &n) { return poolEndpointKey(n) == endpoint; }),
                    nodes.end());
    auto &services = m_state.services();
    if (!m_state.selectedRegions.isEmpty() && services.demoteNode)
        m_state.startInRun(services.demoteNode(m_state.selectedRegions.first(), key), "VAULT");
    // Only "server:port" is reported: an IPv6 server holds further colons and
    // cannot be told from its port here.
    const QStringList parts = key.split(QLatin1Char(':'));
    bool ok = false;
    const int port = parts.size() == 2 ? parts[1].toInt(&ok) : 0;
    if (parts.size() == 2 && ok && port > 0 && services.reportNodeUnreachable)
        m_state.startInRun(services.reportNodeUnreachable(parts[0], port), "REPORT");
}

int FailoverController::batchLimit() const
{
    return freeOnly() ? kFreeBatchLimit : kPaidBatchLimit;
}

// ---- reconnect -----------------------------------------------------------

QCoro::Task<std::optional<NodePool>> FailoverController::freshFreePool(ScopeGuard guard, NodeList &backups)
{
    // An empty optional means a stale guard and tells the caller to stop. An empty pool means that
    // no public node could be had, also after an error, and lets the caller turn to the backups.
    NodePool pool;
    try {
        const NodeList fetched =
            co_await m_state.services().fetchNodes(QStringLiteral("AUTO"), excludedList(), true, kFreeFetchLimit);
        if (!guard.isCurrent())
            co_return std::nullopt;
        // Sorts the answer into two lists: backup nodes go to the caller's list, public ones are
        // probed below, and nodes of another source are dropped. The backups are stored before the
        // probe, so they survive a probe that throws.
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
            if (!guard.isCurrent())
                co_return std::nullopt;
            // The countries are flattened so that the limit applies to the whole pool and not to
            // each country. With 80 and 300 ms in one country, 120 ms in another and room for two,
            // the 80 and 120 ms nodes stay, and are then grouped by country again.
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
    // An exception jumps over the checks inside the block, so the guard is asked once more before
    // the result is used.
    if (!guard.isCurrent())
        co_return std::nullopt;
    co_return std::optional<NodePool>(std::move(pool));
}

// The entry for a move that no failed probe asked for. Unlike a failover it does not exclude the
// node in use and does not count towards failoverBatch.
QCoro::Task<> FailoverController::reconnectWithFreshNodes()
{
    // Only a running connection is moved; a failover's remedies give way.
    if (!m_state.phaseIn(phases::kReconnectable) || m_state.engineState() != EngineState::Started)
        co_return;
    // Its own generation: whatever else acts on the connection ends, and a
    // disconnect makes this guard stale in turn, so the reconnect ends where
    // it is, never starting the engine again or touching the state.
    const ScopeGuard guard = m_state.beginRun();
    co_await reconnect(guard);
}

// Works under the caller's guard in a fixed order: stop the engine, pause, choose and probe nodes,
// start, and if need be start again on the backups. It aims to end in Connected, Suspect or Idle;
// once the guard is stale it returns and leaves the state to the newer run.
QCoro::Task<> FailoverController::reconnect(ScopeGuard guard)
{
    if (!guard.isCurrent()
        || !m_state.transition(phases::kReconnectable, {ConnectionPhase::Recovering}))
        co_return;

    if (!co_await stopCore(guard))
        co_return;
    if (!co_await pause(guard, kRestartPause))
        co_return;

    NodePool pool;
    NodeList backups;

    // Read afresh for each reconnect, so a switch changed since the last start takes effect here.
    const bool useCustom = co_await m_state.services().loadUseCustomPool();
    if (!guard.isCurrent())
        co_return;
    NodeList customNodes;
    if (useCustom) {
        customNodes = co_await m_state.services().loadCustomPoolNodes();
        if (!guard.isCurrent())
            co_return;
    }
    // An empty custom pool counts as not using one, and the reconnect goes on with the ordinary
    // pools. The flag also decides later whether a failover may leave the pool and whether the
    // rotation refresh runs.
    m_state.connectedOnCustomPool = useCustom && !customNodes.empty();

    if (m_state.connectedOnCustomPool) {
        m_state.transition({ConnectionPhase::Recovering}, {.onFallback = false});
        NodeList live;
        for (const auto &node : customNodes)
            if (!m_state.excludedNodeKeys.contains(QString::fromStdString(poolEndpointKey(node))))
                live.push_back(node);
        // When every custom node is excluded, the exclusions are dropped and the full list is
        // tried again: with two nodes, both excluded, both come back. Otherwise the custom pool
        // would end with nothing to connect to.
        if (live.empty()) {
            m_state.excludedNodeKeys.clear();
            live = customNodes;
        }
        NodePool first;
        first.emplace_back(std::string("CUSTOM"), firstOf(live, kCustomProbeCount));
        NodePool probed = co_await m_state.services().probeNodes(first, excludedSet());
        if (!guard.isCurrent())
            co_return;
        // When the probe returns nothing, the unprobed nodes are used, so the custom pool still
        // gets a start attempt and the check of the real connection decides.
        pool = probed.empty() ? first : std::move(probed);
    } else {
        // Takes nodes from the stored pool without a fetch. They are filtered again because the
        // stored lists may have been filled under another exit mode; a mode other than these two
        // keeps them all.
        const ExitMode mode = exitModeOf(m_state.exitMode);
        for (const QString &region : m_state.selectedRegions) {
            const NodeList *cached = poolList(m_state.nodePool, region.toStdString());
            if (!cached)
                continue;
            NodeList kept;
            for (const auto &node : *cached) {
                if (mode == ExitMode::FreeOnly && nodeText(node, "source_type") != "free_scraped")
                    continue;
                if (mode == ExitMode::ResidentialOnly && !isResidentialShared(node))
                    continue;
                kept.push_back(node);
            }
            if (!kept.empty())
                poolListOrNew(pool, region.toStdString()) = std::move(kept);
        }
    }

    if (!m_state.connectedOnCustomPool && freeOnly()) {
        m_state.transition({ConnectionPhase::Recovering}, {.onFallback = false});
        std::optional<NodePool> fresh = co_await freshFreePool(guard, backups);
        if (!fresh)
            co_return;
        pool = std::move(*fresh);
        // Backups that came with this fetch are preferred; the stored ones step in only when it
        // brought none.
        if (backups.empty())
            backups = m_state.fallbackNodes;
        // With no public node left, the reconnect starts on the backups at once. The exclusions
        // are cleared with it, so nodes that failed earlier may be tried again later.
        if (pool.empty() && !backups.empty()) {
            m_state.excludedNodeKeys.clear();
            m_state.transition({ConnectionPhase::Recovering}, {.onFallback = true});
            pool = m_state.services().groupNodesByCountry(backups);
        }
    }

    // The custom and free branches have already made their choice, so only the stored nodes of the
    // other modes still need a probe before the start.
    NodePool candidates = pool;
    if (!m_state.connectedOnCustomPool && !freeOnly()) {
        candidates = co_await m_state.services().probeNodes(pool, excludedSet());
        if (!guard.isCurrent())
            co_return;
    }

    // The engine was stopped at the beginning of the reconnect, so going idle needs no further
    // stop.
    if (candidates.empty()) {
        enterIdleWithText({ConnectionPhase::Recovering}, noNodesText());
        co_return;
    }

    // connectWithPool reads the backup list of this reconnect.
    m_state.connectFlow().reconnectBackups = backups;
    bool ok = co_await connectWithPool(guard, candidates, true);
    if (!guard.isCurrent())
        co_return;
    // A second try makes sense only if the first ran on public nodes; with onFallback set, the
    // backups themselves have just failed. The engine is stopped and given its pause again, and
    // the last argument is false because the pool now consists of the backups.
    if (!ok && !m_state.connectedOnCustomPool && freeOnly() && !m_state.onFallback && !backups.empty()) {
        if (!co_await stopCore(guard))
            co_return;
        if (!co_await pause(guard, kRestartPause))
            co_return;
        m_state.transition({ConnectionPhase::Recovering}, {.onFallback = true});
        NodePool backupPool = m_state.services().groupNodesByCountry(backups);
        ok = co_await connectWithPool(guard, std::move(backupPool), false);
        if (!guard.isCurrent())
            co_return;
    }
    // Left running for the next failed probes only when an engine runs.
    if (ok || ((m_state.connectedOnCustomPool || !m_state.inForeground) && !engineGone())) {
        // Verified, or left running for the next failed probes to act on;
        // either way the supervision timers run again.
        m_state.transition({ConnectionPhase::Recovering, ConnectionPhase::Connected},
                           {ok ? ConnectionPhase::Connected : ConnectionPhase::Suspect, std::nullopt,
                            ok ? std::nullopt : std::optional<TextRef>(TextRef::key("status_suspect"))});
        co_return;
    }
    // Reached when nothing was verified and either the engine is gone or the app is in the
    // foreground without the custom pool. The text is again picked before the wait.
    const TextRef text = noNodesText();
    if (!co_await stopCore(guard))
        co_return;
    enterIdleWithText({ConnectionPhase::Recovering}, text);
}

// ---- idle reload ---------------------------------------------------------

QCoro::Task<> FailoverController::idleReloadPublicPool(NodePool freshPool)
{
    // From a settled connection only, a suspect one included: the reload
    // proves the fresh pool itself.
    if (!m_state.connectedAndIdle() || !m_state.isMounted() || freshPool.empty())
        co_return;
    // This run answers a postponed reload, so the mark is removed. The early return above leaves
    // it set when the reload cannot start yet.
    m_state.pendingPublicReload = false;
    // A new generation: older verifications stop at their next check. A
    // disconnect during the reload makes this guard stale in turn.
    const ScopeGuard guard = m_state.beginRun();
    m_state.transition(phases::kSettled, {ConnectionPhase::Recovering});

    // Stays false until a group is known to work. Whatever leaves it false, an exception included,
    // goes on to the engine check and the failover below.
    bool settled = false;
    try {
        if (!co_await stopCore(guard))
            co_return;
        if (!co_await pause(guard, kReloadStopPause))
            co_return;
        if (!co_await startCore(guard, freshPool))
            co_return;
        // Cleared before the check because it is read again after it: still false means the public
        // nodes carried the connection, true that the connection ended up on the backups.
        m_state.transition({ConnectionPhase::Recovering, ConnectionPhase::Connected}, {.onFallback = false});
        const bool verified = co_await verifyConnection(guard);
        if (!guard.isCurrent())
            co_return;
        if (verified && !m_state.onFallback) {
            m_state.lastPublicReloadAt = Clock::nowMs();
            settled = true;
        } else if (verified) {
            // The connection works, but only through the backups, so the public nodes get a longer
            // wait before the next attempt, for example 8 minutes instead of 4.
            m_state.fallbackBackoffMinutes = doubledBackoff(m_state.fallbackBackoffMinutes);
            settled = true;
        } else if (m_state.engineSession.fallbackSplit) {
            const bool switched = co_await hotSwitchOutbound(guard, kTagFallback);
            if (!guard.isCurrent())
                co_return;
            if (switched) {
                m_state.transition({ConnectionPhase::Recovering, ConnectionPhase::Connected}, {.onFallback = true});
                settled = true;
            }
        }
    } catch (const std::exception &e) {
        vlog("RELOAD", QStringLiteral("public pool reload failed: %1").arg(QString::fromUtf8(e.what()).left(120)));
    }
    // After an exception the checks inside the block were skipped, so this one must come before
    // the state is read or changed.
    if (!guard.isCurrent())
        co_return;
    if (settled) {
        m_state.transition({ConnectionPhase::Recovering, ConnectionPhase::Connected}, {ConnectionPhase::Connected});
        co_return;
    }
    if (engineGone()) {
        // The reloaded engine ended on its own: nothing is left to fail
        // over from, and the connection ends.
        if (!co_await stopCore(guard))
            co_return;
        enterIdleWithText({ConnectionPhase::Recovering, ConnectionPhase::Connected}, TextRef::key("status_idle"));
        co_return;
    }
    // Not busy any more: the failover below decides what comes next.
    if (m_state.transition({ConnectionPhase::Recovering, ConnectionPhase::Connected},
                           {ConnectionPhase::Suspect, std::nullopt, TextRef::key("status_suspect")}))
        m_state.startInRun(failoverToNextNode(), "FALLBACK");
}

// ---- pool refresh --------------------------------------------------------

QCoro::Task<> FailoverController::refreshNodePool()
{
    // Joins the present run, so a refresh does not disturb the connection, and an operation that
    // begins a new run ends the refresh at its next check.
    const ScopeGuard guard = m_state.runGuard();
    // The moment is not cleared once it has passed; the comparison simply fails from then on and
    // refreshing resumes.
    if (m_state.offlineBackoffUntil && Clock::nowMs() < *m_state.offlineBackoffUntil)
        co_return;
    if (freeOnly()) {
        co_await refreshFreePool(guard);
        co_return;
    }

    const QStringList regions = m_state.connectFlow().regionsToFetch();
    for (const QString &region : regions) {
        try {
            const NodeList nodes = co_await m_state.services().fetchNodes(region, excludedList(), false, kRegionFetchNodeCount);
            if (!guard.isCurrent())
                co_return;
            if (nodes.empty())
                continue;
            NodePool single;
            single.emplace_back(region.toStdString(), nodes);
            NodePool probedPool = co_await m_state.services().probeNodes(std::move(single), excludedSet());
            if (!guard.isCurrent())
                co_return;
            const NodeList *found = poolList(probedPool, region.toStdString());
            // When no node of the region answered, the region is skipped and nothing is excluded,
            // so a short outage on this side does not rule out the whole region.
            if (!found || found->empty())
                continue;
            const NodeList probed = *found;
            // At least one node answered, so silence now speaks against the node itself: if A and
            // C answer out of A, B and C, then B is excluded.
            std::set<std::string> answered;
            for (const auto &node : probed)
                answered.insert(poolEndpointKey(node));
            for (const auto &node : nodes)
                if (!answered.count(poolEndpointKey(node)))
                    m_state.excludedNodeKeys.insert(QString::fromStdString(poolEndpointKey(node)));
            // Must come before healthCandidates, which is asked for the list only after the new
            // measurements are merged. Its answer replaces the region's old list and is not
            // appended to it.
            co_await m_state.services().mergeProbeResults(region, probed);
            if (!guard.isCurrent())
                co_return;
            poolListOrNew(m_state.nodePool, region.toStdString()) =
                m_state.services().healthCandidates(region, m_state.exitMode, {});
        } catch (const std::exception &e) {
            const QString text = QString::fromUtf8(e.what());
            vlog("POOL", QStringLiteral("refresh of %1 failed: %2").arg(region, text.left(120)));
            if (!guard.isCurrent())
                co_return;
            // Further regions would meet the same network failure, so the loop ends and the pause
            // begins. Any other error costs only its own region. Regions refreshed before the
            // break are still stored below.
            if (isOfflineFailureText(text)) {
                m_state.offlineBackoffUntil = Clock::nowMs() + kOfflineBackoff.count();
                break;
            }
        }
    }
    if (!guard.isCurrent())
        co_return;
    storePool();
}

QCoro::Task<> FailoverController::refreshFreePool(ScopeGuard guard)
{
    // Holds this round's nodes alone, apart from the stored pool, because a reload later needs
    // exactly these.
    NodePool fresh;
    try {
        const NodeList fetched =
            co_await m_state.services().fetchNodes(QStringLiteral("AUTO"), excludedList(), true, kFreeFetchLimit);
        if (!guard.isCurrent())
            co_return;
        NodeList candidates;
        for (const auto &node : fetched)
            if (!ConnectionSupervisor::isFallbackNode(node))
                candidates.push_back(node);
        if (!candidates.empty()) {
            // The cut comes before any probe, so the first nodes in fetch order are taken.
            // freshFreePool instead probes all and keeps the fastest.
            const NodePool groups = m_state.services().groupNodesByCountry(firstOf(candidates, kFreePoolSize));
            NodePool probed = groups;
            // No probe while connected: the probe would run beside the
            // tunnel's own traffic and the engine tests its group itself.
            if (m_state.engineState() != EngineState::Started) {
                probed = co_await m_state.services().probeNodes(groups, excludedSet());
                if (!guard.isCurrent())
                    co_return;
            }
            for (const auto &[key, nodes] : probed) {
                if (nodes.empty())
                    continue;
                poolListOrNew(fresh, key) = nodes;
                const QString region = QString::fromStdString(key);
                co_await m_state.services().mergeProbeResults(region, nodes);
                if (!guard.isCurrent())
                    co_return;
                poolListOrNew(m_state.nodePool, key) = m_state.services().healthCandidates(region, m_state.exitMode, {});
            }
        }
    } catch (const std::exception &e) {
        // Asked before the failure is noted, because noteRefreshFailure writes to the state.
        if (!guard.isCurrent())
            co_return;
        noteRefreshFailure(QString::fromUtf8(e.what()));
    }
    if (!guard.isCurrent())
        co_return;
    // Also reached after a failure, so countries merged before the error are kept.
    storePool();

    // Back to the public nodes only from a running connection nothing else
    // acts on (a suspect one too: the switch and the reload check the
    // public nodes themselves).
    if (!m_state.onFallback || !m_state.connectedAndIdle())
        co_return;
    // Switching the group needs no restart and is therefore tried first. Without the split, or
    // when the switch fails, the way back is a reload with the fresh nodes.
    if (m_state.engineSession.fallbackSplit) {
        const bool back = co_await hotSwitchOutbound(guard, kTagPublic);
        if (!guard.isCurrent())
            co_return;
        if (back) {
            // Another group, another rotation period: the timers restart.
            m_state.transition({ConnectionPhase::Connected}, {.onFallback = false}, [&] {
                m_state.pendingPublicReload = false;
                // A return by switch counts like a reload: if the public nodes fail again soon,
                // the next failover sees a recent return and doubles the back-off.
                m_state.lastPublicReloadAt = Clock::nowMs();
            });
            co_return;
        }
    }
    // Without fresh nodes a reload would have nothing to start with, so the connection stays on
    // the backups.
    if (fresh.empty())
        co_return;
    // Kept in the state because a postponed reload outlives this call and its local pool.
    m_state.freshPublicPool = fresh;
    // The restart would cut running transfers, so it waits for idle traffic. The reload begins its
    // own run and makes this guard stale, so nothing that touches the state may follow the call.
    if (m_state.supervisor().isTrafficIdle())
        co_await idleReloadPublicPool(fresh);
    else
        m_state.pendingPublicReload = true;
}

// Only a network-type failure starts the pause; after any other error the next tick may try again
// at once. The caller must have checked its guard.
void FailoverController::noteRefreshFailure(const QString &text)
{
    vlog("POOL", QStringLiteral("free pool refresh failed: %1").arg(text.left(120)));
    if (isOfflineFailureText(text))
        m_state.offlineBackoffUntil = Clock::nowMs() + kOfflineBackoff.count();
}

// The pool is stored in any case, while listeners are told only when the state is mounted.
void FailoverController::storePool()
{
    m_state.storeNodePool();
    if (m_state.isMounted())
        m_state.notifyChanged();
}

// The custom pool is left out because its nodes do not come from this refresh. The refresh is
// started without waiting for it, so the timer call returns at once.
void FailoverController::onRotationTick()
{
    if (!m_state.isMounted() || !m_state.inForeground || m_state.connectedOnCustomPool)
        return;
    if (m_state.connectedAndIdle())
        m_state.startInRun(refreshNodePool(), "POOL");
}

} // namespace velto
