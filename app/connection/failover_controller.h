#pragma once

#include "app/core/text_ref.h"
#include "app/engine/core_config_builder.h"
#include "app/platform/task_scope.h"

#include <QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

namespace velto {

class HomeState;
class PhaseSet;

// Keeps a running tunnel working: tunnel probes, failover with its
// escalation, reconnects with fresh nodes, the idle reload of a fresh public
// pool and the periodic pool refresh.
class FailoverController {
public:
    // Failed probes in a row that start a failover, and the pause between them.
    static constexpr int kProbeStrikes = 3;
    static constexpr std::chrono::milliseconds kProbeRetryDelay{1200};
    static constexpr std::chrono::seconds kProbeLimit{3};
    // Reconnects per connection before the no-nodes stop.
    static constexpr int kFreeBatchLimit = 12;
    static constexpr int kPaidBatchLimit = 3;
    // A hot switch to the backup group this soon after a public reload
    // doubles the backoff.
    static constexpr qint64 kRecentReloadSeconds = 60;
    static constexpr std::chrono::milliseconds kRestartPause{350};
    static constexpr std::chrono::milliseconds kReloadStopPause{300};
    static constexpr std::chrono::milliseconds kOfflineBackoff{60'000};
    static constexpr int kFreeFetchLimit = 50;
    static constexpr int kRegionFetchNodeCount = 10;
    // Free-pool nodes kept by a reconnect or refresh, lowest latency first.
    static constexpr int kFreePoolSize = 12;
    static constexpr size_t kCustomProbeCount = 50;

    explicit FailoverController(HomeState &state) : m_state(state) {}

    QCoro::Task<> probeTunnel();
    QCoro::Task<> failoverToNextNode();
    QCoro::Task<> reconnectWithFreshNodes();
    QCoro::Task<> idleReloadPublicPool(NodePool freshPool);
    QCoro::Task<> refreshNodePool();
    void onRotationTick();

    // A failure text that pauses the pool refresh for a minute.
    static bool isOfflineFailureText(const QString &text);

private:
    // Each call takes the operation's guard; false (or nothing) once it is
    // stale, and the caller then ends without touching anything.
    QCoro::Task<bool> checkTunnelOnce();
    QCoro::Task<bool> switchInPlace(ScopeGuard guard);
    QCoro::Task<bool> hotSwitchOutbound(ScopeGuard guard, QString group);
    QCoro::Task<bool> verifyConnection(ScopeGuard guard);
    QCoro::Task<bool> connectWithPool(ScopeGuard guard, NodePool pool, bool useBackupGroup);
    // Stops the engine; a failure is logged and otherwise ignored.
    QCoro::Task<bool> stopCore(ScopeGuard guard);
    // Starts the engine with `pool` and the known backup nodes, then lets
    // its groups settle.
    QCoro::Task<bool> startCore(ScopeGuard guard, NodePool pool);
    QCoro::Task<bool> pause(ScopeGuard guard, std::chrono::milliseconds duration);
    // The reconnect's fresh free pool (the 12 fastest), with the backup
    // nodes met added to `backups`.
    QCoro::Task<std::optional<NodePool>> freshFreePool(ScopeGuard guard, NodeList &backups);
    QCoro::Task<> refreshFreePool(ScopeGuard guard);
    // The reconnect in the generation of `guard` (its own, or the failover's
    // that escalated to it).
    QCoro::Task<> reconnect(ScopeGuard guard);
    bool mayProbe() const;
    // The engine the connection started has ended (an exit of its own).
    bool engineGone() const;
    bool freeOnly() const;
    void excludeNode(const QString &key);
    int batchLimit() const;
    TextRef noNodesText() const;
    // The idle state with an operation's own failure text in the status line.
    void enterIdleWithText(PhaseSet from, const TextRef &text);
    void noteRefreshFailure(const QString &text);
    void storePool();
    QSet<QString> excludedSet() const;
    QStringList excludedList() const;

    HomeState &m_state;
};

} // namespace velto
