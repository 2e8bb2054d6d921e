#pragma once

#include "app/core/node_record.h"
#include "app/engine/core_config_builder.h"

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
// The engine's own per-member limit of a group delay test (the query's timeout).
inline constexpr int kGroupDelayTestTimeoutMs = 3000;
// After a selector switch, before checking it; and before the switch's recheck.
inline constexpr milliseconds kAfterSwitchWait{250};
inline constexpr milliseconds kSwitchRecheckPause{400};
} // namespace connect_timing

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
    static constexpr int kMaxRegions = 12;

    explicit ConnectFlow(HomeState &state);

    QCoro::Task<> toggleConnection();
    // Starts the engine with `pool` and returns the verification result.
    QCoro::Task<bool> connectWithPool(NodePool pool, bool useBackupGroup = true);
    // Never fails: a failed or late fetch gives the region with no nodes.
    QCoro::Task<std::pair<QString, NodeList>> fetchRegionNodes(QString regionCode);
    bool filterNodesByExitMode(const NodeRecord &node) const;
    NodeList filterNodesByExitMode(const NodeList &nodes) const;
    QStringList regionsToFetch() const;

    // Backup nodes met by the reconnect, read by connectWithPool.
    NodeList reconnectBackups;

private:
    QCoro::Task<> disconnect();
    QCoro::Task<> connectRun();
    // Steps of a connect run from the start of the run on; throws on a
    // failure of the engine or the store.
    QCoro::Task<> runAttempts(int runGeneration);
    // Activates the backup nodes: probed ones when any answer, else all.
    QCoro::Task<> activateBackups(NodePool &attempt, const NodeList &backups);
    // One node fetch under its limit; nothing on a failure, at the limit or
    // when the run is abandoned.
    QCoro::Task<NodeList> fetchLimited(QString region, bool freeOnly, int limit, std::chrono::milliseconds timeLimit);
    // Aborts the node fetches under way: the run they belong to is being
    // left (a new run or a disconnect has taken over).
    void abandonFetches();
    // Ends a run that found no working node: the idle state with its own text.
    QCoro::Task<> finishUnverified(int runGeneration);
    // Releases isBusy unless a newer run or failover has taken it since.
    void releaseBusy(int runGeneration);
    bool runCurrent(int runGeneration) const;
    QStringList excludedList() const;

    HomeState &m_state;
    // Cancelled, and replaced, when the run its fetches belong to is left.
    std::shared_ptr<CancelToken> m_runCancel;
};

} // namespace velto
