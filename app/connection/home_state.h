#pragma once

#include "app/connection/home_state_services.h"
#include "app/core/node_record.h"
#include "app/core/region_catalogue.h"
#include "app/core/routing_rule.h"
#include "app/core/text_ref.h"
#include "app/engine/core_config_builder.h"
#include "app/engine/engine_session.h"
#include "app/engine/engine_state.h"
#include "app/platform/task_scope.h"

#include <QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>

namespace velto {

class ConnectFlow;
class TunnelVerifier;
class ConnectionSupervisor;
class FailoverController;
class ExitModes;

namespace exit_mode {
inline const QString kAuto = QStringLiteral("auto");
inline const QString kFreeOnly = QStringLiteral("free_only");
inline const QString kResidentialOnly = QStringLiteral("residential_only");
} // namespace exit_mode

namespace routing_mode {
inline const QString kSmart = QStringLiteral("smart");
inline const QString kGlobal = QStringLiteral("global");
inline const QString kDirect = QStringLiteral("direct");
} // namespace routing_mode

// The exit and routing modes as the logic compares them; the stored and
// sent values stay the texts above. An unknown text reads as the default.
enum class ExitMode { Auto, FreeOnly, ResidentialOnly };
enum class RoutingMode { Smart, Global, Direct };
ExitMode exitModeOf(const QString &text);
RoutingMode routingModeOf(const QString &text);

// The region a connection names when nothing else names one.
inline const QString kDefaultRegionCode = QStringLiteral("HK");

// Where the connection is. The flags the screens read follow from the phase
// (isBusy, isConnecting, tunnelVerified); connectProgress, onFallback and the
// engine's recorded status are written only by HomeState::transition:
//   Idle        no engine (or one that is stopping on its own), no timers
//   Connecting  a connect run chooses, probes and starts nodes (busy)
//   Verifying   a connect run proves the started engine carries traffic (busy)
//   Connected   verified; timers armed
//   Suspect     the engine runs unverified and no operation acts on it; the
//               next probe or failover decides
//   Checking    a failover runs the controller's remedies while the engine
//               keeps running (not busy)
//   Recovering  a reconnect or reload restarts the engine (busy)
//   Stopping    the user's disconnect runs
enum class ConnectionPhase { Idle, Connecting, Verifying, Connected, Suspect, Checking, Recovering, Stopping };

// The phases an operation may start from, or a transition may leave.
class PhaseSet {
public:
    constexpr PhaseSet(std::initializer_list<ConnectionPhase> phases)
    {
        for (ConnectionPhase phase : phases)
            m_bits |= bit(phase);
    }
    static constexpr PhaseSet any()
    {
        PhaseSet all{};
        all.m_bits = ~0u;
        return all;
    }
    constexpr bool contains(ConnectionPhase phase) const { return (m_bits & bit(phase)) != 0; }

private:
    static constexpr unsigned bit(ConnectionPhase phase) { return 1u << unsigned(phase); }
    unsigned m_bits = 0;
};

namespace phases {
// A connect run, a reconnect or a reload holds the engine (isBusy).
inline constexpr PhaseSet kBusy{ConnectionPhase::Connecting, ConnectionPhase::Verifying, ConnectionPhase::Recovering};
// A connect run is under way (isConnecting).
inline constexpr PhaseSet kConnectRun{ConnectionPhase::Connecting, ConnectionPhase::Verifying};
// The engine runs and no operation acts on it: the timers, the speed test,
// the resume check, a failover and a reconnect may start.
inline constexpr PhaseSet kSettled{ConnectionPhase::Connected, ConnectionPhase::Suspect};
// Where a running connection may be moved to a new exit mode at once.
inline constexpr PhaseSet kReconnectable{ConnectionPhase::Connected, ConnectionPhase::Suspect,
                                         ConnectionPhase::Checking};
// Where an engine that stops on its own ends the connection.
inline constexpr PhaseSet kEndedByEngineExit{ConnectionPhase::Idle, ConnectionPhase::Connected,
                                             ConnectionPhase::Suspect, ConnectionPhase::Checking};
} // namespace phases

// The settings keys, all read by loadSettings.
namespace settings_key {
inline const QString kSelectedRegions = QStringLiteral("velto_selected_regions");
inline const QString kRoutingMode = QStringLiteral("velto_routing_mode");
inline const QString kFreePoolOnly = QStringLiteral("velto_free_pool_only");
inline const QString kExitMode = QStringLiteral("velto_exit_mode");
inline const QString kLocalProxyPort = QStringLiteral("velto_local_proxy_port");
inline const QString kLanShare = QStringLiteral("velto_lan_share");
inline const QString kUseTun = QStringLiteral("velto_use_tun");
inline const QString kEdgeEnabled = QStringLiteral("velto_edge_enabled");
inline const QString kEdgePort = QStringLiteral("velto_edge_port");
inline const QString kEdgeBandwidth = QStringLiteral("velto_edge_bw");
inline const QString kEdgeQuotaGb = QStringLiteral("velto_edge_gb");
inline const QString kAppRules = QStringLiteral("velto_app_rules");
inline const QString kCachedNodesPool = QStringLiteral("velto_cached_nodes_pool");
inline const QString kDeletedPresetIds = QStringLiteral("velto_deleted_preset_ids");
} // namespace settings_key

// The application's lifecycle as the connection logic sees it; the screen
// maps Qt's application states onto it (active -> resumed; inactive; hidden;
// suspended -> paused).
enum class AppLifecycleState { Resumed, Inactive, Hidden, Paused, Detached };

// The state of the home screen: every setting that shapes a connection, the
// node pool, the flags, counters and times of the connection logic, and the
// texts the screen shows. One instance, created by the root of the interface
// and handed to screens by reference.
//
// The operations live in one class per concern (connect flow, verification
// and switching, supervision and lifecycle, failover and pool refresh, exit
// modes), each working on this one state. Screens read the fields, listen to
// changed() and call the operations; they hold no connection logic.
class HomeState : public QObject {
    Q_OBJECT
public:
    // Wait before the start-up update check.
    static constexpr std::chrono::milliseconds kUpdateCheckDelay{3000};
    // Pool entries kept per region when the cached pool is restored.
    static constexpr int kRestoredNodesPerRegion = 10;

    explicit HomeState(HomeStateServices services, QObject *parent = nullptr);
    ~HomeState() override;

    // ---- the record (fields in declaration order of the screen's state) ----
    // The engine's last reported state (its text is what the log shows).
    EngineState engineStatus = EngineState::Stopped;
    QString uploadSpeedText = QStringLiteral("0 B/s");
    QString downloadSpeedText = QStringLiteral("0 B/s");
    QString paidUsageText = QStringLiteral("0 B");
    QString freeUsageText = QStringLiteral("0 B");
    RegionCatalogue regionCatalogue;
    QStringList selectedRegions{kDefaultRegionCode};
    QString routingMode = routing_mode::kSmart;
    bool lanShare = false;
    bool useTun = true;
    QString exitMode = exit_mode::kAuto;
    int localProxyPort = 10808;
    bool edgeEnabled = false;
    int edgePort = 24443;
    int edgeBandwidth = 30;
    int edgeQuotaGb = 500;
    RoutingRuleList appRules;
    NodePool nodePool;
    std::map<QString, int> aliveNodes;
    QSet<QString> excludedNodeKeys;
    int failoverBatch = 0;
    int probeFailureCount = 0;
    int healthTickCount = 0;
    QString uidHash;
    bool refreshingRegions = false;
    // Held as references, not finished texts: the screen resolves them each
    // time it renders, so a language change re-renders them.
    TextRef statusText;
    TextRef routeLabel;
    TextRef speedTestLabel;
    bool speedTestRunning = false;
    double connectProgress = 0;
    QString currentNodeKey;
    bool onFallback = false;
    bool connectedOnCustomPool = false;
    bool inForeground = true;
    bool useCustomPool = false;
    int customNodeCount = 0;
    int fallbackBackoffMinutes = 2;
    std::optional<qint64> lastPublicReloadAt;
    NodeList fallbackNodes;
    bool pendingPublicReload = false;
    NodePool freshPublicPool;
    std::optional<qint64> connectStartedAt;
    std::optional<qint64> offlineBackoffUntil;

    // Timers of a running connection; absent (null) when not armed.
    std::unique_ptr<QTimer> healthTimer;
    std::unique_ptr<QTimer> rotationTimer;

    // ---- screen link ----
    // The screen supplies its liveness; without a guard the state counts as
    // mounted (tests of the logic alone). It only decides whether a screen
    // is told about a change: whether work is still wanted is its scope's.
    void setMountedGuard(std::function<bool()> guard) { m_mounted = std::move(guard); }
    bool isMounted() const { return !m_mounted || m_mounted(); }
    // Dialogs, sheets and snack bars the logic asks the screen for.
    void setScreenHooks(HomeScreenHooks *hooks) { m_hooks = hooks; }
    HomeScreenHooks *screenHooks() const { return m_hooks; }
    // The screen is going: what runs of the connection ends with it, as
    // nothing is left to show it.
    void detachScreen(HomeScreenHooks *hooks);

    // One state update: applies `change` and tells the screen, only while
    // the screen is mounted. Returns whether it was applied.
    bool update(const std::function<void()> &change);

    // ---- the connection's phase ----
    // What a change does to the supervision timers besides what its phase
    // implies (settled phases run them, the others do not).
    enum class Timers {
        // As the phase says: entering Connected or Suspect from another
        // phase, or changing the group in use there, starts them afresh.
        ByPhase,
        // Start them afresh now (the window came back to the front).
        Restart,
        // Stop them until the phase or a restart arms them again (the
        // window went to the back).
        Cancel,
    };
    struct Transition {
        // Nothing: the phase and the flags it implies stay as they are.
        std::optional<ConnectionPhase> to = std::nullopt;
        // The engine's state when this change knows it.
        std::optional<EngineState> engine = std::nullopt;
        std::optional<TextRef> status = std::nullopt;
        std::optional<double> progress = std::nullopt;
        // Which group the traffic of the engine runs over from now on: the
        // backup nodes (true) or the chosen ones. Set by the operation that
        // hands the engine its document or moves its selector.
        std::optional<bool> onFallback = std::nullopt;
        Timers timers = Timers::ByPhase;
    };
    // What a transition did: refused (another operation had moved the
    // connection), or made; a made change may still have had no screen to
    // tell.
    struct Moved {
        bool made = false;
        bool shown = false;
        explicit operator bool() const { return made; }
    };
    // The one way the connection moves. Refused, changing nothing, unless
    // the phase is one of `from`: an operation names the phases it may
    // leave (normally the one it runs in), so it can never overwrite the
    // phase another operation set meanwhile. Sets the phase and the flags
    // it implies, the engine state, the status line, progress and the
    // group in use when given, then `alsoSet` (labels, counts), arms or
    // stops the supervision timers, and tells a mounted screen.
    // Entering Idle from another phase ends the connection's run: every
    // operation of it is stale, its timers stop, its waiting fresh pool is
    // dropped, the traffic session ends and the live figures are zeroed.
    Moved transition(PhaseSet from, const Transition &change, const std::function<void()> &alsoSet = {});
    ConnectionPhase phase() const { return m_phase; }
    bool phaseIn(PhaseSet set) const { return set.contains(m_phase); }
    // The flags the screens read, as the phase implies them.
    bool isBusy() const { return phaseIn(phases::kBusy); }
    bool isConnecting() const { return phaseIn(phases::kConnectRun); }
    bool tunnelVerified() const { return m_phase == ConnectionPhase::Connected; }
    EngineState engineState() const { return engineStatus; }
    // The engine runs and no connect run, reconnect, reload or failover
    // acts on it.
    bool connectedAndIdle() const { return phaseIn(phases::kSettled) && engineState() == EngineState::Started; }
    // Starts the traffic session unless one runs; ends it when one does.
    void startTrafficSession();
    void endTrafficSession();

    // ---- owners of work ----
    // The connection's run owns every operation on the connection (connect,
    // verification, probes, failover, reconnect, reload, speed test), the
    // timers and the state of one connection. An operation takes the run's
    // guard when it starts (joining the current run) or begins a new run
    // (a connect, a disconnect, a failover, a reconnect, a reload), and ends,
    // touching nothing, once its guard is stale. Ending the run (entering
    // Idle, the screen going, the state's end) makes every guard stale and
    // aborts the requests that took the run's cancel token.
    ScopeGuard runGuard() const { return m_run.guard(); }
    ScopeGuard beginRun();
    std::shared_ptr<CancelToken> runCancelToken() const { return m_run.cancelToken(); }
    template<typename T>
    void startInRun(QCoro::Task<T> &&task, const char *tag)
    {
        m_run.start(std::move(task), tag);
    }
    // The state's own work, which no connection owns (start-up loading, the
    // region refresh, the preset merge, the custom-pool summary): it ends
    // with the state.
    ScopeGuard stateGuard() const { return m_own.guard(); }
    template<typename T>
    void startOwned(QCoro::Task<T> &&task, const char *tag)
    {
        m_own.start(std::move(task), tag);
    }
    // Ends every run and the state's own work (quit, teardown); nothing the
    // state started touches it afterwards. Waits up to `limit` for the work
    // to unwind; true when it all ended.
    bool endAllWork(std::chrono::milliseconds limit);
    // Work of the state (runs and its own) that has not ended yet.
    int runningWork() const { return m_run.running() + m_own.running(); }

    // ---- the user's stop ----
    // A press while the stop runs toggles a connect that starts once the
    // stop is over; the button shows which way it will go.
    bool stopRunning() const { return m_stopRunning; }
    bool connectAfterStop() const { return m_connectAfterStop; }
    void beginStop();
    void toggleConnectAfterStop();
    // Ends the stop; true when a press asked for a connect meanwhile.
    bool finishStop();

    // The session values of the engine the connection started last.
    EngineSession engineSession;
    // Tells the screen the state changed (after writes made without update()).
    void notifyChanged() { emit changed(); }

    // ---- collaborators and operations by concern ----
    HomeStateServices &services() { return m_services; }
    ConnectFlow &connectFlow() { return *m_connectFlow; }
    TunnelVerifier &verifier() { return *m_verifier; }
    ConnectionSupervisor &supervisor() { return *m_supervisor; }
    FailoverController &failover() { return *m_failover; }
    ExitModes &exitModes() { return *m_exitModes; }

    // ---- start-up loading ----
    void initState();
    QCoro::Task<> loadSettings();
    void subscribeStreams();
    QCoro::Task<> syncRoutingPresets();
    void dispose();

    // The region catalogue refresh: the visible form (the title bar's
    // refresh action) shows progress and reports a failure in a snack bar;
    // the silent form does neither. Never fails.
    QCoro::Task<> refreshRegions(bool silent);

    // The pool as stored under velto_cached_nodes_pool, and back.
    static std::string poolToJsonText(const NodePool &pool);
    // Keeps `nodePool` under velto_cached_nodes_pool for the next start; a
    // failed write is logged and changes nothing else.
    void storeNodePool();

signals:
    void changed();

private:
    void applyTimers(ConnectionPhase before, bool fallbackBefore, Timers timers);
    void restoreCachedPool(const QString &poolText, const QString &storedExitMode);
    QCoro::Task<> verifyAndRefreshUid(QString region);
    void onTrafficSnapshot(const TrafficFigures &figures);

    HomeStateServices m_services;
    std::function<bool()> m_mounted;
    HomeScreenHooks *m_hooks = nullptr;
    std::unique_ptr<ConnectFlow> m_connectFlow;
    std::unique_ptr<TunnelVerifier> m_verifier;
    std::unique_ptr<ConnectionSupervisor> m_supervisor;
    std::unique_ptr<FailoverController> m_failover;
    std::unique_ptr<ExitModes> m_exitModes;
    int m_statusSubscription = 0;
    QMetaObject::Connection m_trafficSubscription;
    QMetaObject::Connection m_lifecycleObserver;
    ConnectionPhase m_phase = ConnectionPhase::Idle;
    bool m_trafficSession = false;
    bool m_stopRunning = false;
    bool m_connectAfterStop = false;
    // Declared last, so they end first: work resuming while the members
    // above are torn down finds its guard stale.
    TaskScope m_own;
    TaskScope m_run;
};

} // namespace velto
