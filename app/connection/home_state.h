#pragma once

#include "app/connection/home_state_services.h"
#include "app/core/node_record.h"
#include "app/core/region_catalogue.h"
#include "app/core/routing_rule.h"
#include "app/engine/core_config_builder.h"

#include <QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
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

    explicit HomeState(HomeStateServices services = HomeStateServices::real(), QObject *parent = nullptr);
    ~HomeState() override;

    // ---- the record (fields in declaration order of the screen's state) ----
    QString engineStatus = QStringLiteral("Stopped");
    QString uploadSpeedText = QStringLiteral("0 B/s");
    QString downloadSpeedText = QStringLiteral("0 B/s");
    QString paidUsageText = QStringLiteral("0 B");
    QString freeUsageText = QStringLiteral("0 B");
    RegionCatalogue regionCatalogue;
    QStringList selectedRegions{QStringLiteral("HK")};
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
    int generation = 0;
    QString uidHash;
    bool refreshingRegions = false;
    bool isConnecting = false;
    bool isBusy = false;
    QString statusText;
    QString routeLabel;
    QString speedTestLabel;
    bool speedTestRunning = false;
    bool tunnelVerified = false;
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
    // mounted (tests of the logic alone).
    void setMountedGuard(std::function<bool()> guard) { m_mounted = std::move(guard); }
    bool isMounted() const { return !m_mounted || m_mounted(); }
    // Dialogs, sheets and snack bars the logic asks the screen for.
    void setScreenHooks(HomeScreenHooks *hooks) { m_hooks = hooks; }
    HomeScreenHooks *screenHooks() const { return m_hooks; }

    // One state update: applies `change` and tells the screen, only while
    // the screen is mounted. Returns whether it was applied.
    bool update(const std::function<void()> &change);
    // False once the state is destroyed: operations hold a copy and check it
    // after every wait, as a test may drop the state while work is in flight.
    std::shared_ptr<bool> aliveToken() const { return m_alive; }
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

signals:
    void changed();

private:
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
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace velto
