/*
 * Carries a press of the connect switch through to a verified tunnel or back to idle. connectRun
 * checks the entitlement, opens a run and calls runAttempts, which chooses a pool, probes it,
 * starts the engine on it and has the tunnel verified, falling back to other nodes in free mode.
 * Everything shared lives in HomeState, and a ScopeGuard tells a suspended coroutine whether its
 * run is still the current one. Code that resumes must check that guard before it touches the
 * state or the engine, because disconnect makes older runs stale by beginning a new one. In the
 * helpers, nullopt or a false from a guard check means that the run is over, which is not a
 * failure; real failures travel as exceptions to connectRun.
 */
#include "app/connection/connect_flow.h"

#include "app/connection/connection_supervisor.h"
#include "app/connection/exit_modes.h"
#include "app/connection/home_state.h"
#include "app/connection/probe_result.h"
#include "app/connection/tunnel_verifier.h"
#include "app/core/region_catalogue.h"
#include "app/core/text_table.h"
#include "app/engine/engine_service.h"
#include "app/platform/async_helpers.h"
#include "app/platform/clock.h"
#include "app/platform/detached.h"
#include "app/platform/log.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"

#include <QCoroTimer>
#include <QScopeGuard>
#include <QTimer>
#include <coroutine>
#include <set>

namespace velto {

namespace {

using namespace connect_timing;

// The phases a connect run moves through; its transitions leave only these.
constexpr PhaseSet kRunPhases{ConnectionPhase::Connecting, ConnectionPhase::Verifying};

const std::string kPoolAuto = "AUTO";
// The single group that holds the user's own nodes; probePool looks it up by this key when no
// custom node answers.
const std::string kPoolCustom = "CUSTOM";
const QString kFreeSource = QStringLiteral("free_scraped");
const QString kSharedSource = QStringLiteral("community_shared");
const QString kResidential = QStringLiteral("residential");

// Null when the key is missing. The pointer leads into the pool, so use it before the pool is
// changed.
NodeList *poolEntry(NodePool &pool, const std::string &key)
{
    for (auto &[k, nodes] : pool)
        if (k == key)
            return &nodes;
    return nullptr;
}

// Replaces the nodes of an existing key, where poolAdd appends to them. A new key goes to the end,
// so the order of groups is kept.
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
    // Duplicates are not removed: a node present in both pools appears twice afterwards.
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

// A list shorter than n is returned whole: two nodes with n = 3 give two. n must not be negative,
// as it is added to begin().
NodeList firstN(const NodeList &nodes, int n)
{
    return NodeList(nodes.begin(), nodes.begin() + std::min<std::ptrdiff_t>(n, std::ptrdiff_t(nodes.size())));
}

QString poolKeyOf(const NodeRecord &node)
{
    return QString::fromStdString(poolEndpointKey(node));
}

// Gathers the keys across all groups, so a node can be recognised even when probing filed it under
// another one.
std::set<QString> poolKeysOf(const NodePool &pool)
{
    std::set<QString> keys;
    for (const auto &entry : pool)
        for (const auto &node : entry.second)
            keys.insert(poolKeyOf(node));
    return keys;
}

} // namespace

ConnectFlow::ConnectFlow(HomeState &state) : m_state(state) {}

QStringList ConnectFlow::excludedList() const
{
    return QStringList(m_state.excludedNodeKeys.begin(), m_state.excludedNodeKeys.end());
}

QCoro::Task<> ConnectFlow::toggleConnection()
{
    HomeState &s = m_state;
    if (s.stopRunning()) {
        // Every press counts: one while the stop runs asks for a connect
        // once it is over, the next one takes that back, and so on. The
        // stop starts the connect itself, never beside it.
        s.toggleConnectAfterStop();
        co_return;
    }
    // A press while the entitlement check of a connect runs ends that
    // connect as any other.
    const bool running = s.phase() != ConnectionPhase::Idle || s.engineState() == EngineState::Started
                         || s.engineState() == EngineState::Starting || s.isConnecting() || m_checkingEntitlement;
    if (running)
        co_await disconnect();
    else
        co_await connectRun();
}

// Works with two guards: alive tells whether the state still exists, guard whether a newer run has
// begun since. The first must be checked before s is touched after a wait, the second before the
// phase is set to Idle.
QCoro::Task<> ConnectFlow::disconnect()
{
    HomeState &s = m_state;
    const ScopeGuard alive = s.stateGuard();
    // Every run, verification, failover and reload under way is stale from
    // here on and ends without touching the engine or the state; the node
    // fetches under way abort.
    const ScopeGuard guard = s.beginRun();
    m_checkingEntitlement = false;
    // Paired with finishStop below. In between, toggleConnection only records presses and starts
    // nothing.
    s.beginStop();
    s.transition(PhaseSet::any(), {ConnectionPhase::Stopping});
    try {
        if (s.services().engineCalls.stop)
            co_await s.services().engineCalls.stop();
    } catch (const std::exception &e) {
        // A failed stop is logged and the flow goes on; otherwise the phase would stay at Stopping
        // and finishStop would not be reached.
        vlog("CONNECT", QStringLiteral("engine stop failed: %1").arg(errorDisplayText(e)));
    }
    if (alive.isStale())
        co_return;
    // The stop's own status events are handled first, so none lands after
    // the idle state below.
    co_await nextTurn(&s);
    if (alive.isStale())
        co_return;
    if (guard.isCurrent())
        s.transition({ConnectionPhase::Stopping}, {ConnectionPhase::Idle});
    // Called even when a newer run has taken over, so that the stop begun above is closed. The
    // result says whether the presses made meanwhile add up to a connect.
    const bool connectNext = s.finishStop();
    if (connectNext && s.phase() == ConnectionPhase::Idle)
        co_await connectRun();
    else if (s.isMounted())
        s.notifyChanged();
}

QCoro::Task<bool> ConnectFlow::checkEntitlement()
{
    HomeState &s = m_state;
    // Direct mode uses no nodes, so there is no pool to be entitled to.
    if (routingModeOf(s.routingMode) == RoutingMode::Direct)
        co_return true;
    // Joins the current generation: a disconnect meanwhile ends the press.
    const ScopeGuard guard = s.runGuard();
    const ScopeGuard life = s.stateGuard();
    m_checkingEntitlement = true;
    // Cleared on every way out, a stale one included, while the flow lives.
    const auto cleared = qScopeGuard([this, life] {
        if (life.isCurrent())
            m_checkingEntitlement = false;
    });
    const bool allowed = co_await entitlementAllows(guard);
    if (guard.isStale())
        co_return false;
    co_return allowed && guard.isCurrent();
}

// Decides whether a connect may go ahead, and in which mode. The user's own nodes, free mode or a
// usable paid pool let it pass unchanged. Otherwise residential mode ends with a dialog, while
// other modes are switched to free and the connect goes on.
QCoro::Task<bool> ConnectFlow::entitlementAllows(ScopeGuard guard)
{
    HomeState &s = m_state;
    HomeStateServices &services = s.services();
    const bool useCustom = co_await services.loadUseCustomPool();
    if (!guard.isCurrent())
        co_return false;
    NodeList custom;
    if (useCustom) {
        custom = co_await services.loadCustomPoolNodes();
        if (!guard.isCurrent())
            co_return false;
    }
    // Read after the loads above, so a mode changed while they ran is the one that counts.
    const ExitMode mode = exitModeOf(s.exitMode);
    if (!custom.empty() || mode == ExitMode::FreeOnly || s.exitModes().canUsePaidPool())
        co_return true;
    if (mode == ExitMode::ResidentialOnly) {
        // Residential users are never moved to the public pool silently.
        if (HomeScreenHooks *hooks = s.screenHooks())
            co_await hooks->showVipDepletedDialog(true);
        co_return false;
    }
    // Must be finished before true is returned: choosePool reads the exit mode again and would
    // otherwise still fetch regional nodes.
    co_await s.exitModes().setExitMode(exit_mode::kFreeOnly);
    if (!guard.isCurrent())
        co_return false;
    co_await s.exitModes().refreshCustomPoolSummary();
    if (!guard.isCurrent())
        co_return false;
    // After this frame; the state is the timer's context, so a state that
    // is gone by then shows nothing.
    QTimer::singleShot(0, &s, [&s] {
        if (s.isMounted() && s.screenHooks())
            s.startOwned(s.screenHooks()->showVipDepletedDialog(false), "VIP_DIALOG");
    });
    co_return true;
}

// The entitlement check comes before beginRun and belongs to the generation it finds. The run gets
// its own guard only once the press may go ahead and the phase is still Idle.
QCoro::Task<> ConnectFlow::connectRun()
{
    HomeState &s = m_state;
    const bool allowed = co_await checkEntitlement();
    if (!allowed)
        co_return;
    // A connect starts only from the idle state.
    if (s.phase() != ConnectionPhase::Idle)
        co_return;

    // Start of the run.
    s.excludedNodeKeys.clear();
    s.failoverBatch = 0;
    const ScopeGuard guard = s.beginRun();
    // The old labels are cleared as part of the transition, so they go together with the phase
    // they belonged to.
    s.transition({ConnectionPhase::Idle}, {ConnectionPhase::Connecting, std::nullopt, TextRef::key("stage_sync_nodes"), 0.15}, [&] {
        s.routeLabel.clear();
        s.speedTestLabel.clear();
    });

    // The handlers only note the text. What becomes of it is decided below, once for all kinds of
    // exception, after the guard has been checked.
    QString failure;
    try {
        co_await runAttempts(guard);
    } catch (const std::exception &e) {
        failure = errorDisplayText(e);
    } catch (...) {
        failure = QStringLiteral("Exception: unknown failure");
    }
    // A run the user stopped (or a newer run replaced) did not fail: an
    // engine killed in its start window by the disconnect is no failure.
    if (failure.isEmpty() || !guard.isCurrent())
        co_return;
    finishFailed(failure);
}

// Takes no guard: connectRun checks it right before the call and nothing here suspends, so the run
// cannot end in between.
void ConnectFlow::finishFailed(const QString &failure)
{
    HomeState &s = m_state;
    try {
        vlog("CONNECT", QStringLiteral("connect failed: %1").arg(failure.left(160)));
        const QString region = s.selectedRegions.isEmpty() ? QString() : s.selectedRegions.first();
        if (s.services().reportConnectFailure)
            s.services().reportConnectFailure(failure, region);
        // Sets phase, engine state and text in one transition. The snack bar follows only if the
        // transition was shown.
        const bool shown = s.transition(kRunPhases, {ConnectionPhase::Idle, EngineState::Stopped,
                                         TextRef::key("status_fail", {{"err", TextRef::literal(failure)}})})
                               .shown;
        if (shown && s.screenHooks())
            s.screenHooks()->showSnackBar(failure, SnackKind::Failure);
    } catch (...) {
        vlog("CONNECT", QStringLiteral("failure handling failed"));
        // The bare way back to Idle. Without it, an exception from the reporting or the screen
        // would leave the phase in the middle of a connect.
        s.transition(kRunPhases, {ConnectionPhase::Idle});
    }
}

QCoro::Task<> ConnectFlow::runAttempts(ScopeGuard guard)
{
    HomeState &s = m_state;
    // Checked before any node is fetched, so a setup without an engine fails at once and not after
    // the probing.
    if (!s.services().engineCalls.start)
        throw VeltoError(QStringLiteral("No engine service"));
    // Counts from the start of the run, so fetching and probing use it up too. It is looked at
    // only between attempts: one that has begun is not cut short.
    const qint64 deadline = Clock::nowMs() + kConnectDeadline.count();

    if (routingModeOf(s.routingMode) == RoutingMode::Direct) {
        co_await connectDirect(guard);
        co_return;
    }

    // An empty optional means that the run has ended. A choice with an empty pool is still a
    // choice, and the loop below may fill it in free mode.
    std::optional<PoolChoice> choice = co_await choosePool(guard);
    if (!choice)
        co_return;
    s.transition(kRunPhases, {std::nullopt, std::nullopt, std::nullopt, 0.35});

    std::optional<NodePool> alive = co_await probePool(guard, choice->pool);
    if (!alive)
        co_return;

    NodeList backups = std::move(choice->backups);
    NodePool attempt = std::move(*alive);
    bool verified = false;
    // A failed attempt clears its pool, and only free mode without custom nodes refills it. In the
    // other modes the second pass therefore finds nothing to try and leaves the loop.
    for (int attemptNo = 1; attemptNo <= kMaxAttempts; ++attemptNo) {
        if (!guard.isCurrent())
            co_return;
        if (Clock::nowMs() > deadline)
            break;
        const bool freeRescue = !s.connectedOnCustomPool && attempt.empty()
                                && exitModeOf(s.exitMode) == ExitMode::FreeOnly;
        if (freeRescue) {
            // Fills attempt and backups in place. Both live in this coroutine's frame, which stays
            // suspended until the call is done.
            const bool current = co_await rescueFreePool(guard, attempt, backups);
            if (!current)
                co_return;
        }
        if (attempt.empty())
            break;
        // The pool is passed as a copy, so attempt still holds the nodes of the successful start
        // when finishVerified reads it.
        const std::optional<bool> result = co_await runAttempt(guard, attemptNo, attempt, backups);
        if (!result)
            co_return;
        verified = *result;
        if (verified)
            break;
        attempt.clear();
    }

    // Reached when the loop ended without turning to the backup nodes, for example because the
    // deadline passed or the attempts ran out. Once onFallback is set they have had their turn and
    // are not started again here.
    if (!verified && exitModeOf(s.exitMode) == ExitMode::FreeOnly && !s.onFallback && !backups.empty()) {
        const std::optional<bool> result = co_await lastStartOnBackups(guard, backups);
        if (!result)
            co_return;
        verified = *result;
    }

    if (!guard.isCurrent())
        co_return;
    if (!verified) {
        co_await finishUnverified(guard);
        co_return;
    }
    finishVerified(attempt);
}

// Goes from Connecting straight to Connected. The false for an ended run needs no handling in
// runAttempts, which returns after this call either way.
QCoro::Task<bool> ConnectFlow::connectDirect(ScopeGuard guard)
{
    // No pool, no probing, no verification: the engine carries everything
    // straight out.
    HomeState &s = m_state;
    EngineDocument document = buildDocument({}, {}, false);
    const bool started = co_await startEngine(guard, std::move(document));
    if (!started)
        co_return false;
    s.transition(kRunPhases, {ConnectionPhase::Connected, std::nullopt,
                              TextRef::key("status_connected_detail", {{"mode", s.supervisor().routingModeText()}})});
    co_return true;
}

// Takes nodes from the first source that applies: the user's own, the free pool, or the chosen
// regions. Where a fetch brings nothing, known nodes stand in. Nothing is probed here, and backup
// nodes of the free pool are returned apart from the pool.
QCoro::Task<std::optional<ConnectFlow::PoolChoice>> ConnectFlow::choosePool(ScopeGuard guard)
{
    HomeState &s = m_state;
    HomeStateServices &services = s.services();
    const QStringList regions = regionsToFetch();
    PoolChoice choice;
    // Undoes what an earlier run left behind. With onFallback still set, runAttempt would leave
    // out the backup group and runAttempts would skip the last start on backups.
    s.transition(kRunPhases, {.onFallback = false}, [&] {
        s.fallbackBackoffMinutes = 2;
        s.lastPublicReloadAt.reset();
    });

    const bool useCustom = co_await services.loadUseCustomPool();
    if (!guard.isCurrent())
        co_return std::nullopt;
    NodeList custom;
    if (useCustom) {
        custom = co_await services.loadCustomPoolNodes();
        if (!guard.isCurrent())
            co_return std::nullopt;
    }
    // Later steps read this flag in place of the setting, so a custom pool that is switched on but
    // empty is treated as not in use.
    s.connectedOnCustomPool = useCustom && !custom.empty();

    if (s.connectedOnCustomPool) {
        choice.pool.emplace_back(kPoolCustom, firstN(custom, kMaxCustomNodes));
    } else if (exitModeOf(s.exitMode) == ExitMode::FreeOnly) {
        const NodeList fetched = co_await fetchLimited(QString::fromStdString(kPoolAuto), true, kFreePoolFetchSize,
                                                       kFreePoolFetchLimit);
        if (!guard.isCurrent())
            co_return std::nullopt;
        NodeList publicNodes;
        // Backup nodes are set aside here so that they are not mixed into the ordinary attempt.
        // They enter the engine document as a separate group, or make up the pool of a later
        // start.
        for (const auto &node : filterNodesByExitMode(fetched)) {
            if (ConnectionSupervisor::isFallbackNode(node))
                choice.backups.push_back(node);
            else
                publicNodes.push_back(node);
        }
        if (!publicNodes.empty())
            poolAdd(choice.pool, services.groupNodesByCountry(publicNodes));
        if (choice.pool.empty()) {
            // The pool of the last good connection stands in.
            for (const auto &[key, nodes] : s.nodePool) {
                NodeList kept;
                // The remembered pool is filtered again, since it may come from another exit mode
                // or hold nodes excluded in the meantime.
                for (const auto &node : filterNodesByExitMode(nodes))
                    if (!ConnectionSupervisor::isFallbackNode(node))
                        kept.push_back(node);
                if (!kept.empty())
                    poolSet(choice.pool, key, firstN(kept, kStandInNodes));
            }
        }
    } else {
        // Every region at once; each fetch ends by its own limit.
        std::vector<QCoro::Task<std::pair<QString, NodeList>>> fetches;
        // The fetches are under way as soon as they are created, so the loop that awaits them only
        // collects. The total wait is that of the slowest region, not the sum.
        for (const QString &region : regions)
            fetches.push_back(fetchRegionNodes(region));
        std::vector<std::pair<QString, NodeList>> results;
        for (auto &fetch : fetches)
            results.push_back(co_await std::move(fetch));
        if (!guard.isCurrent())
            co_return std::nullopt;
        for (const auto &[region, nodes] : results)
            if (!nodes.empty())
                poolSet(choice.pool, region.toStdString(), nodes);
        // Regions that brought no nodes are filled one by one: health candidates first, then the
        // remembered pool. Both go through the exit mode filter, and a region with nothing left
        // gets no entry.
        for (const QString &region : regions) {
            const NodeList *entry = poolEntry(choice.pool, region.toStdString());
            if (entry && !entry->empty())
                continue;
            NodeList candidates = services.healthCandidates(region, s.exitMode, s.excludedNodeKeys);
            if (candidates.empty()) {
                if (const NodeList *cached = poolEntry(s.nodePool, region.toStdString()))
                    candidates = *cached;
            }
            const NodeList kept = filterNodesByExitMode(candidates);
            if (!kept.empty())
                poolSet(choice.pool, region.toStdString(), firstN(kept, kStandInNodes));
        }
    }
    co_return std::optional<PoolChoice>(std::move(choice));
}

// Returns the nodes to start with, best first when some answered. If none did, it offers unprobed
// ones, and the result can still be empty.
QCoro::Task<std::optional<NodePool>> ConnectFlow::probePool(ScopeGuard guard, NodePool pool)
{
    HomeState &s = m_state;
    HomeStateServices &services = s.services();
    NodePool alive = co_await services.probeNodes(pool, s.excludedNodeKeys);
    if (!guard.isCurrent())
        co_return std::nullopt;
    // Nodes are excluded only when others answered. If there was no answer at all, the cause may
    // be the network, and excluding here would leave nothing for a later try.
    if (!alive.empty()) {
        const std::set<QString> answered = poolKeysOf(alive);
        for (const auto &entry : pool)
            for (const auto &node : entry.second)
                if (!answered.count(poolKeyOf(node)))
                    s.excludedNodeKeys.insert(poolKeyOf(node));
    }
    if (alive.empty() && s.connectedOnCustomPool) {
        // Custom nodes may refuse plain TCP probes and still carry traffic.
        if (const NodeList *customNodes = poolEntry(pool, kPoolCustom))
            alive.emplace_back(kPoolCustom, *customNodes);
    }
    if (alive.empty() && !s.connectedOnCustomPool) {
        for (const QString &region : s.selectedRegions) {
            // Asked with an empty exclusion set, so nodes ruled out earlier in the run may be
            // offered again as a last resort.
            NodeList candidates = services.healthCandidates(region, s.exitMode, {});
            if (!candidates.empty())
                poolSet(alive, region.toStdString(), std::move(candidates));
        }
    }
    co_return std::optional<NodePool>(std::move(alive));
}

// Called with an empty attempt. Known backups are used at once; otherwise a fresh batch is fetched
// and probed, and backups found in it serve if no public node answers. True means only that the
// run is still current: attempt may still be empty, which ends the loop in runAttempts.
QCoro::Task<bool> ConnectFlow::rescueFreePool(ScopeGuard guard, NodePool &attempt, NodeList &backups)
{
    HomeState &s = m_state;
    HomeStateServices &services = s.services();
    if (!backups.empty()) {
        const bool current = co_await activateBackups(guard, attempt, backups);
        co_return current;
    }
    s.transition(kRunPhases, {std::nullopt, std::nullopt, TextRef::key("stage_switch_batch"), 0.55});
    const NodeList fetched =
        co_await fetchLimited(QString::fromStdString(kPoolAuto), true, kFreePoolFetchSize, kFreePoolFetchLimit);
    if (!guard.isCurrent())
        co_return false;
    NodeList batch;
    for (const auto &node : filterNodesByExitMode(fetched)) {
        if (ConnectionSupervisor::isFallbackNode(node)) {
            const std::string key = endpointKey(node);
            // The list was empty on entry to this branch, so this catches a backup node that
            // appears twice in the fetched batch.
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
        // Nodes that failed to answer earlier in the run are passed as exclusions, in case the
        // fetch brings them again.
        const NodePool probed = co_await services.probeNodes(grouped, s.excludedNodeKeys);
        if (!guard.isCurrent())
            co_return false;
        if (!probed.empty()) {
            const std::set<QString> answered = poolKeysOf(probed);
            for (const auto &node : batch)
                if (!answered.count(poolKeyOf(node)))
                    s.excludedNodeKeys.insert(poolKeyOf(node));
            poolAdd(attempt, probed);
        }
    }
    if (attempt.empty() && !backups.empty()) {
        const bool current = co_await activateBackups(guard, attempt, backups);
        co_return current;
    }
    co_return true;
}

// One start of the engine with its verification. True means verified and left running, false means
// that the engine was stopped and the next attempt may begin, and nullopt means that the run is
// over.
QCoro::Task<std::optional<bool>> ConnectFlow::runAttempt(ScopeGuard guard, int attemptNo, NodePool attempt,
                                                         const NodeList &backups)
{
    HomeState &s = m_state;
    for (const auto &[key, nodes] : attempt) {
        co_await s.services().mergeProbeResults(QString::fromStdString(key), nodes);
        if (!guard.isCurrent())
            co_return std::nullopt;
        poolSet(s.nodePool, key, nodes);
    }
    const int n = poolSize(attempt);
    s.transition(kRunPhases, {ConnectionPhase::Verifying, std::nullopt,
                              TextRef::key("stage_verify_tunnel", {{"n", TextRef::literal(QString::number(n))}}),
                              attemptNo == 1 ? 0.65 : 0.85});
    if (!backups.empty())
        s.fallbackNodes = backups;

    // Once onFallback is set, the attempt itself consists of backup nodes, and a separate group
    // would list them a second time.
    const bool withBackupGroup = exitModeOf(s.exitMode) == ExitMode::FreeOnly && !s.onFallback;
    const NodeList backupGroup = withBackupGroup ? s.fallbackNodes : NodeList{};
    EngineDocument document = buildDocument(attempt, backupGroup, s.onFallback);
    s.connectStartedAt = Clock::nowMs();
    const bool started = co_await startEngine(guard, std::move(document));
    if (!started)
        co_return std::nullopt;
    const bool verified = co_await s.verifier().verifyConnection(guard);
    if (!guard.isCurrent())
        co_return std::nullopt;
    if (verified)
        co_return true;
    // The old engine has to be down before the next attempt starts another. The pause follows the
    // stop, and a run that ends during it must not go on.
    if (!co_await stopEngine(guard, kBetweenAttemptsWait))
        co_return std::nullopt;
    co_return false;
}

QCoro::Task<std::optional<bool>> ConnectFlow::lastStartOnBackups(ScopeGuard guard, NodeList backups)
{
    // The last start, on the backup nodes of the free pool, even past the
    // deadline; it touches neither the vault nor the pool.
    HomeState &s = m_state;
    s.transition(kRunPhases, {.onFallback = true});
    const NodePool groups = s.services().groupNodesByCountry(backups);
    // No exclusions are passed, so a backup node ruled out earlier gets another chance.
    const NodePool probed = co_await s.services().probeNodes(groups, {});
    if (!guard.isCurrent())
        co_return std::nullopt;
    // When no backup answers, they are all tried unprobed. The empty case below therefore arises
    // only when grouping yielded nothing.
    const NodePool use = probed.empty() ? groups : probed;
    if (use.empty())
        co_return false;
    const int n = poolSize(use);
    s.transition(kRunPhases, {ConnectionPhase::Verifying, std::nullopt,
                              TextRef::key("stage_verify_tunnel", {{"n", TextRef::literal(QString::number(n))}}), 0.9});
    s.connectStartedAt = Clock::nowMs();
    EngineDocument document = buildDocument(use, {}, false);
    const bool started = co_await startEngine(guard, std::move(document));
    if (!started)
        co_return std::nullopt;
    const bool verified = co_await s.verifier().verifyConnection(guard);
    if (!guard.isCurrent())
        co_return std::nullopt;
    // On false the engine is left running; finishUnverified stops it.
    co_return verified;
}

QCoro::Task<bool> ConnectFlow::activateBackups(ScopeGuard guard, NodePool &attempt, const NodeList &backups)
{
    // Set before the wait. It makes the following document prefer the backups, and it keeps
    // runAttempts from adding a last start on the same nodes.
    m_state.transition(kRunPhases, {.onFallback = true});
    const NodePool groups = m_state.services().groupNodesByCountry(backups);
    const NodePool probed = co_await m_state.services().probeNodes(groups, {});
    if (!guard.isCurrent())
        co_return false;
    // The callers pass an empty attempt, so after this it holds backup nodes only.
    poolAdd(attempt, probed.empty() ? groups : probed);
    co_return true;
}

// The caller has just checked the guard and nothing here suspends, so the state still belongs to
// this run.
void ConnectFlow::finishVerified(const NodePool &attempt)
{
    HomeState &s = m_state;
    HomeStateServices &services = s.services();
    s.storeNodePool();
    // Entering Connected arms the supervision timers.
    if (s.phase() != ConnectionPhase::Connected)
        s.transition(kRunPhases, {ConnectionPhase::Connected});
    if (!s.uidHash.isEmpty() && services.sendHeartbeat) {
        QString region;
        // The first group is the one with the best probe result when the pool was probed. The pool
        // may also be empty here, after a last start on backups, and then the first selected
        // region or the default one is reported.
        if (!attempt.empty())
            region = QString::fromStdString(attempt.front().first);
        else if (!s.selectedRegions.isEmpty())
            region = s.selectedRegions.first();
        else
            region = kDefaultRegionCode;
        s.startInRun(services.sendHeartbeat(region, s.uidHash), "HEARTBEAT");
    }
}

QCoro::Task<> ConnectFlow::finishUnverified(ScopeGuard guard)
{
    HomeState &s = m_state;
    // No pause is needed after this stop, since no further start follows in this run.
    const bool current = co_await stopEngine(guard, std::chrono::milliseconds(0));
    if (!current)
        co_return;
    // Let the reaction to this stop's "Stopped" event run first, so the
    // failure text below is the one that stays.
    co_await nextTurn(&s);
    if (!guard.isCurrent())
        co_return;  // a newer run or a disconnect owns the state now
    s.transition(kRunPhases, {ConnectionPhase::Idle, EngineState::Stopped, TextRef::key("connect_timeout_30s")});
}

// Reads the settings as they are at the moment of the call. Configuration text and session come
// from the same build and are kept together, so the engine is not started with a session from
// another document.
EngineDocument ConnectFlow::buildDocument(const NodePool &pool, const NodeList &fallbackNodes, bool preferFallback) const
{
    const HomeState &s = m_state;
    BuiltCoreConfig built =
        CoreConfigBuilder::build(s.lanShare, s.appRules, s.exitMode, s.localProxyPort, pool, s.routingMode,
                                 fallbackNodes, preferFallback, m_state.services().controlPlane.baseEndpoints());
    return EngineDocument{std::move(built.document), std::move(built.session)};
}

// Has three outcomes: true when the engine is up and the run is current, false when the run has
// ended, and an exception when the start itself failed. Callers may thus leave quietly on false.
QCoro::Task<bool> ConnectFlow::startEngine(ScopeGuard guard, EngineDocument document)
{
    HomeState &s = m_state;
    EngineCalls &engine = s.services().engineCalls;
    if (!engine.start)
        throw VeltoError(QStringLiteral("No engine service"));
    if (!guard.isCurrent())
        co_return false;
    s.engineSession = document.session;
    const QString configText = QString::fromStdString(document.configText);
    // Read before the first suspension. As the callers build the document right before this call,
    // the port in the document and the one passed here agree.
    const int port = s.localProxyPort;
    bool started = false;
    try {
        started = co_await engine.start(configText, port, document.session, guard, s.runCancelToken());
    } catch (...) {
        // The user's stop (or a newer run) ended this start: no failure.
        if (!guard.isCurrent())
            co_return false;
        // With the run still current this is a real failure; it passes through runAttempts to
        // connectRun, which shows it.
        throw;
    }
    if (!guard.isCurrent())
        co_return false;
    // A refused start in a current run is a failure as well. For an ended run the check above has
    // already returned false.
    if (!started)
        throw VeltoError(QStringLiteral("Engine start was ended before the engine came up."));
    // Gives the engine time to settle before verification begins. The run can end during the wait,
    // hence the guard in the return value.
    co_await engine.sleep(kAfterStartWait);
    co_return guard.isCurrent();
}

QCoro::Task<bool> ConnectFlow::stopEngine(ScopeGuard guard, std::chrono::milliseconds pause)
{
    HomeState &s = m_state;
    // An ended run must not stop the engine, which by now may belong to a newer run.
    if (!guard.isCurrent())
        co_return false;
    try {
        if (s.services().engineCalls.stop)
            co_await s.services().engineCalls.stop();
    } catch (const std::exception &e) {
        // A failed stop does not end the run: the caller goes on as if the engine had stopped, and
        // the log keeps the reason.
        vlog("CONNECT", QStringLiteral("engine stop failed: %1").arg(errorDisplayText(e)));
    }
    if (!guard.isCurrent())
        co_return false;
    if (pause.count() > 0)
        co_await s.services().engineCalls.sleep(pause);
    co_return guard.isCurrent();
}

QCoro::Task<NodeList> ConnectFlow::fetchLimited(QString region, bool freeOnly, int limit,
                                                std::chrono::milliseconds timeLimit)
{
    // At the limit, or when the run ends, the request is aborted rather
    // than left to end by its own transport time-out. The run's end aborts
    // it on a later turn: the fetch's waiters must not resume inside the
    // caller, which is in the middle of changing the state.
    auto cancel = CancelToken::create();
    // The registration lasts as long as this coroutine's scope, so the end of a run after the
    // fetch is done no longer reaches this token. The lambda holds its own reference to the token
    // for the delayed call.
    CancelRegistration abandoned(m_state.runCancelToken(),
                                 [cancel] { QTimer::singleShot(0, [cancel] { cancel->cancel(); }); });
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
        // Tells an intended abort from a real error in the log; the result is the same.
        if (cancel->isCancelled())
            vlog("CONNECT", QStringLiteral("node fetch for %1 aborted").arg(region));
        else
            vlog("CONNECT", QStringLiteral("node fetch for %1 failed: %2").arg(region, QString::fromUtf8(e.what()).left(120)));
    }
    co_return NodeList{};
}

QCoro::Task<std::pair<QString, NodeList>> ConnectFlow::fetchRegionNodes(QString regionCode)
{
    // Taken before the fetch, so it stands for the run that asked. Taken afterwards it would
    // belong to whichever run is current then, and the check below would prove nothing.
    const ScopeGuard guard = m_state.runGuard();
    const NodeList fetched = co_await fetchLimited(regionCode, false, kRegionFetchSize, kRegionFetchLimit);
    // The filter reads the state: only while the run that asked is current.
    if (guard.isStale())
        co_return std::make_pair(regionCode, NodeList{});
    co_return std::make_pair(regionCode, filterNodesByExitMode(fetched));
}

bool ConnectFlow::filterNodesByExitMode(const NodeRecord &node) const
{
    // Exclusion comes first and holds in all modes, for backup nodes too.
    if (m_state.excludedNodeKeys.contains(poolKeyOf(node)))
        return false;
    const QString source = QString::fromStdString(nodeText(node, "source_type"));
    // A node without an ip_type counts as "standard", so residential mode turns it down. That mode
    // needs both conditions: a shared node of another type fails, and so does a residential one
    // from another source.
    const QString ipType = QString::fromStdString(nodeText(node, "ip_type", "standard")).toLower();
    const ExitMode mode = exitModeOf(m_state.exitMode);
    if (mode == ExitMode::FreeOnly)
        return source == kFreeSource || ConnectionSupervisor::isFallbackNode(node);
    if (mode == ExitMode::ResidentialOnly)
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

// The selected regions come first and are not cut. The limit only stops regions from being added
// by rules. With DE selected and enabled rules for " us ", "US" and "DIRECT", the result is DE,
// US, provided the limit leaves room.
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

// Starts the engine on a pool that the caller has already chosen. False covers an ended run as
// well as a failed verification, so the caller has to check its guard to tell them apart. The
// engine is not stopped here when verification fails, and the phase is left alone.
QCoro::Task<bool> ConnectFlow::connectWithPool(ScopeGuard guard, NodePool pool, bool useBackupGroup)
{
    HomeState &s = m_state;
    if (!guard.isCurrent())
        co_return false;
    // Looks for the first group that has nodes and takes its first node as the current one; the
    // break leaves the other groups unread. With no nodes at all, the previous key and labels
    // stay.
    for (const auto &[key, nodes] : pool) {
        if (nodes.empty())
            continue;
        const NodeRecord &first = nodes.front();
        s.currentNodeKey = poolKeyOf(first);
        s.routeLabel = s.supervisor().connectedNodeText(QString::fromStdString(pool.front().first), first);
        s.speedTestLabel.clear();
        break;
    }
    if (!reconnectBackups.empty())
        s.fallbackNodes = reconnectBackups;
    const bool withBackupGroup =
        !s.connectedOnCustomPool && exitModeOf(s.exitMode) == ExitMode::FreeOnly && useBackupGroup;
    // Built apart from the co_await: a temporary inside its expression can be
    // destroyed twice (GCC 12).
    const NodeList backups = withBackupGroup ? s.fallbackNodes : NodeList{};
    EngineDocument document = buildDocument(pool, backups, s.onFallback);
    const bool started = co_await startEngine(guard, std::move(document));
    if (!started)
        co_return false;
    const bool verified = co_await s.verifier().verifyConnection(guard);
    // The guard is checked again, because the run may have ended while the verification was
    // waiting.
    co_return verified && guard.isCurrent();
}

} // namespace velto
