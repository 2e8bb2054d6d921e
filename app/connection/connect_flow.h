#pragma once

#include "app/core/node_record.h"
#include "app/engine/core_config_builder.h"
#include "app/engine/engine_session.h"
#include "app/platform/task_scope.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace velto {

class CancelToken;
class HomeState;

// Every time limit and wait of connecting and verifying, declared once.
namespace connect_timing {
using std::chrono::milliseconds;
// A connect run makes no new attempt after this.
inline constexpr milliseconds kConnectDeadline{28000};
// The free pool fetch, and one region's fetch (both aborted at the limit).
inline constexpr milliseconds kFreePoolFetchLimit{6000};
inline constexpr milliseconds kRegionFetchLimit{4500};
// After an engine start, before verification.
inline constexpr milliseconds kAfterStartWait{400};
// After a failed attempt's stop, before the next attempt.
inline constexpr milliseconds kBetweenAttemptsWait{350};

// Controller readiness: tries of GET /version, each limited, with a pause.
inline constexpr int kControllerTries = 8;
inline constexpr milliseconds kVersionLimit{350};
inline constexpr milliseconds kVersionRetryWait{300};
// Settling time of the engine's groups before the first reachability check.
inline constexpr milliseconds kBeforeFirstCheck{1200};
// Reachability checks.
inline constexpr milliseconds kPrimaryCheckLimit{5500};
inline constexpr milliseconds kRetryCheckPause{500};
inline constexpr milliseconds kRetryCheckLimit{7500};
inline constexpr milliseconds kHotSwitchCheckLimit{6000};
// Controller requests.
inline constexpr milliseconds kSelectorPutLimit{2000};
inline constexpr milliseconds kProxiesLimit{1200};
inline constexpr milliseconds kGroupDelayLimit{7000};
// After a selector switch, before checking it; and before the switch's recheck.
inline constexpr milliseconds kAfterSwitchWait{250};
inline constexpr milliseconds kSwitchRecheckPause{400};
} // namespace connect_timing

// The document for one engine start and the session values the parts that
// talk to that engine need.
struct EngineDocument {
    std::string configText;
    EngineSession session;
};

// The connect button's one operation: takes the connection down, or builds
// it up (pool choice, fetch, probing, at most two attempts inside a
// deadline, the last start on backup nodes).
class ConnectFlow {
public:
    static constexpr int kMaxAttempts = 2;
    static constexpr int kFreePoolFetchSize = 50;
    static constexpr int kRegionFetchSize = 10;
    // Vault or cached nodes that stand in for a region without fetched nodes.
    static constexpr int kStandInNodes = 4;
    static constexpr int kMaxCustomNodes = 50;

    explicit ConnectFlow(HomeState &state);

    QCoro::Task<> toggleConnection();
    // Starts the engine with `pool` for the run of `guard` and returns the
    // verification result (false for a run that is no longer current).
    QCoro::Task<bool> connectWithPool(ScopeGuard guard, NodePool pool, bool useBackupGroup = true);
    // Never fails: a failed or late fetch gives the region with no nodes.
    QCoro::Task<std::pair<QString, NodeList>> fetchRegionNodes(QString regionCode);
    bool filterNodesByExitMode(const NodeRecord &node) const;
    NodeList filterNodesByExitMode(const NodeList &nodes) const;
    QStringList regionsToFetch() const;

    // The document for `pool` with the settings in force.
    EngineDocument buildDocument(const NodePool &pool, const NodeList &fallbackNodes, bool preferFallback) const;
    // The one engine (re)start: records the document's session, starts the
    // engine for the run of `guard`, lets its groups settle. False when the
    // run is no longer current afterwards (nothing else is touched then);
    // throws when the engine does not come up for a current run.
    QCoro::Task<bool> startEngine(ScopeGuard guard, EngineDocument document);
    // Stops the engine (a failure is logged) and waits `pause`. False when
    // the run is no longer current afterwards.
    QCoro::Task<bool> stopEngine(ScopeGuard guard, std::chrono::milliseconds pause);

    // Backup nodes met by the reconnect, read by connectWithPool.
    NodeList reconnectBackups;

private:
    // What the pool choice found: the candidates and the backup nodes met.
    struct PoolChoice {
        NodePool pool;
        NodeList backups;
    };

    QCoro::Task<> disconnect();
    QCoro::Task<> connectRun();
    // The entitlement check ahead of a run; false ends the press there.
    QCoro::Task<bool> checkEntitlement();
    QCoro::Task<bool> entitlementAllows(ScopeGuard guard);
    // The steps of a run; each returns false (or nothing) once the run is
    // no longer current, and throws on a failure of the engine or the store.
    QCoro::Task<> runAttempts(ScopeGuard guard);
    QCoro::Task<bool> connectDirect(ScopeGuard guard);
    QCoro::Task<std::optional<PoolChoice>> choosePool(ScopeGuard guard);
    QCoro::Task<std::optional<NodePool>> probePool(ScopeGuard guard, NodePool pool);
    // Fills an empty attempt pool of the free pool: the backup nodes, or a
    // fresh batch. False when the run is no longer current.
    QCoro::Task<bool> rescueFreePool(ScopeGuard guard, NodePool &attempt, NodeList &backups);
    // One start-and-verify of an attempt pool; nothing when the run is no
    // longer current.
    QCoro::Task<std::optional<bool>> runAttempt(ScopeGuard guard, int attemptNo, NodePool attempt,
                                                const NodeList &backups);
    QCoro::Task<std::optional<bool>> lastStartOnBackups(ScopeGuard guard, NodeList backups);
    // Activates the backup nodes: probed ones when any answer, else all.
    QCoro::Task<bool> activateBackups(ScopeGuard guard, NodePool &attempt, const NodeList &backups);
    void finishVerified(const NodePool &attempt);
    // Ends a run that found no working node: the idle state with its own text.
    QCoro::Task<> finishUnverified(ScopeGuard guard);
    void finishFailed(const QString &failure);
    // One node fetch under its limit; nothing on a failure, at the limit or
    // when the run is abandoned.
    QCoro::Task<NodeList> fetchLimited(QString region, bool freeOnly, int limit, std::chrono::milliseconds timeLimit);
    QStringList excludedList() const;

    HomeState &m_state;
    // A connect press is in its entitlement check.
    bool m_checkingEntitlement = false;
};

} // namespace velto
