#pragma once

#include "app/control_plane/control_plane_api.h"
#include "app/core/node_record.h"
#include "app/core/region_catalogue.h"
#include "app/core/routing_rule.h"
#include "app/engine/core_config_builder.h"
#include "app/engine/engine_session.h"
#include "app/engine/engine_state.h"
#include "app/platform/task_scope.h"

#include <QCoroTask>
#include <QMetaObject>
#include <chrono>
#include <optional>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <concepts>
#include <functional>
#include <memory>

namespace velto {

class AccountIdentity;
class CancelToken;
class EngineService;
class ErrorReportState;
class NodeHealthVault;
class SubscriptionStore;
class TrafficMeter;
struct AccountEntitlement;

// The node fetch service: region, exclusions, free pool only, how many, and
// a token that aborts the request in flight. Fakes that have nothing to abort
// may leave out the token.
class NodeFetchService {
public:
    using Call = std::function<QCoro::Task<NodeList>(QString region, QStringList exclude, bool freeOnly, int limit,
                                                     std::shared_ptr<CancelToken> cancel)>;

    NodeFetchService() = default;
    template<typename F>
        requires std::invocable<F &, QString, QStringList, bool, int, std::shared_ptr<CancelToken>>
    NodeFetchService(F call) : m_call(std::move(call))
    {
    }
    template<typename F>
        requires(!std::invocable<F &, QString, QStringList, bool, int, std::shared_ptr<CancelToken>>
                 && std::invocable<F &, QString, QStringList, bool, int>)
    NodeFetchService(F call)
        : m_call([call = std::move(call)](QString region, QStringList exclude, bool freeOnly, int limit,
                                          std::shared_ptr<CancelToken>) mutable {
              return call(std::move(region), std::move(exclude), freeOnly, limit);
          })
    {
    }

    explicit operator bool() const { return bool(m_call); }
    QCoro::Task<NodeList> operator()(QString region, QStringList exclude, bool freeOnly, int limit,
                                     std::shared_ptr<CancelToken> cancel = {}) const
    {
        return m_call(std::move(region), std::move(exclude), freeOnly, limit, std::move(cancel));
    }

private:
    Call m_call;
};

// The four texts of a traffic snapshot as the home screen shows them.
struct TrafficFigures {
    QString uploadSpeedText;
    QString downloadSpeedText;
    QString paidUsageText;   // shared and residential bytes of the session
    QString freeUsageText;   // free-pool bytes of the session
};

// Snack bars the connection logic asks for; the screen picks the colour.
enum class SnackKind { Plain, Failure };

// What the connection logic needs from the screen that shows it: dialogs and
// snack bars. The home screen implements it; tests record the calls.
class HomeScreenHooks {
public:
    virtual ~HomeScreenHooks() = default;
    // A 4-second snack bar.
    virtual void showSnackBar(const QString &text, SnackKind kind) = 0;
    // The VIP-depleted dialog; completes when it has closed.
    virtual QCoro::Task<> showVipDepletedDialog(bool residential) = 0;
    // The start-up update check and its prompt.
    virtual void runUpdateCheck() {}
};

// The running engine as the connection logic reaches it: the process (start,
// stop, status events) and its controller API. Every call that waits is
// here, so that tests can hold any of them and see what a run does when the
// user acts meanwhile. forEngine() wires an engine service and the real
// controller requests.
struct EngineCalls {
    using Ms = std::chrono::milliseconds;
    // The engine's own per-member limit of a group delay test (the query's timeout).
    static constexpr int kGroupDelayTestTimeoutMs = 3000;

    // Starts an engine with the document for the run of `guard` (the
    // session is recorded first); throws when it does not come up. `runEnded`
    // is the run's cancel token: the start gives up once it is cancelled.
    std::function<QCoro::Task<bool>(QString configText, int localProxyPort, EngineSession session, ScopeGuard guard,
                                    std::shared_ptr<CancelToken> runEnded)>
        start;
    // Switches the proxy off and stops the running engine (or the one being
    // started).
    std::function<QCoro::Task<>()> stop;
    // The engine's status events, delivered on a later turn.
    std::function<int(QObject *context, std::function<void(EngineState)> listener)> subscribe;
    std::function<void(int id)> unsubscribe;
    // An engine runs (or is being started) now. A "Stopped" event that
    // arrives while one does is about an engine that was replaced.
    std::function<bool()> isRunning;

    // Controller requests, with the session's base and secret, each under
    // its limit; a failure is a false / empty / absent answer, never a throw.
    std::function<QCoro::Task<bool>(EngineSession session, Ms limit)> version;
    std::function<QCoro::Task<bool>(EngineSession session, QString group, Ms limit)> putSelector;
    std::function<QCoro::Task<QString>(EngineSession session, QString group, Ms limit)> memberInUse;
    std::function<QCoro::Task<std::optional<Json>>(EngineSession session, QString group, Ms limit)> groupDelays;
    // One reachability check of `url` through the mixed port: elapsed ms
    // when reachable.
    std::function<QCoro::Task<std::optional<int>>(int localProxyPort, QString url, Ms limit)> checkThroughTunnel;

    // The fixed pauses of connecting and switching.
    std::function<QCoro::Task<>(Ms duration)> sleep;

    static EngineCalls forEngine(EngineService *engine);
};

// The verifier's and the connect flow's operations on a running engine that
// the failover escalates through. Each one left empty is the core's own (over
// `EngineCalls`); tests of the failover alone answer them at this grain.
struct ConnectionSteps {
    // Adopts the fastest member of the group in use.
    std::function<QCoro::Task<bool>()> switchInPlace;
    // Moves the selector to `group` and checks it.
    std::function<QCoro::Task<bool>(QString group)> hotSwitchOutbound;
    // Proves the engine just started carries traffic.
    std::function<QCoro::Task<bool>(ScopeGuard guard)> verifyConnection;
    // Starts an engine with `pool` and verifies it.
    std::function<QCoro::Task<bool>(NodePool pool, bool useBackupGroup)> connectWithPool;
};

// Every collaborator of the home state, handed in so that tests can replace
// the slow ones: the one seam through which the connection reaches the
// engine and the outside. real() wires the application's own instances.
struct HomeStateServices {
    // The engine service behind `engineCalls` when they are the real ones.
    EngineService *engine = nullptr;
    // Filled from `engine` by the home state when left empty.
    EngineCalls engineCalls;
    // Left empty by the application.
    ConnectionSteps steps;

    // Control plane and identity. The control plane is also handed on to the
    // screens opened from home and to the engine document (its hosts go
    // direct); a fake leaves a fresh one of its own.
    ControlPlaneApi controlPlane;
    // The account; required. Also handed on to the screens opened from home.
    AccountIdentity *identity = nullptr;
    std::function<QCoro::Task<>()> loadEndpointList;
    std::function<QCoro::Task<>()> loadIdentity;
    std::function<QString()> identityUidHash;
    std::function<QCoro::Task<bool>(QString regionCode)> verifyWithServer;
    NodeFetchService fetchNodes;
    std::function<QCoro::Task<RegionCatalogue>()> fetchRegions;
    std::function<QCoro::Task<RoutingRuleList>()> fetchRoutingPresets;
    std::function<QCoro::Task<>(QString regionCode, QString uidHash)> sendHeartbeat;
    std::function<QCoro::Task<>(QString server, int serverPort)> reportNodeUnreachable;
    std::function<void(QString detail, QString regionCode)> reportConnectFailure;
    // Where the application records failures (reportConnectFailure writes
    // it; the settings page's diagnostics line and problem report read it).
    // The application's outlives the home state; fakes may leave none.
    ErrorReportState *errorReport = nullptr;

    // Node health vault.
    std::function<QCoro::Task<>()> loadHealthVault;
    std::function<NodeList(QString region, QString exitMode, QSet<QString> exclude)> healthCandidates;
    std::function<QCoro::Task<>(QString region, NodeList nodes)> mergeProbeResults;
    std::function<QCoro::Task<>(QString region, QString endpointKey)> recordNodeSuccess;
    std::function<QCoro::Task<>(QString region, QString endpointKey)> demoteNode;

    // Candidate probing.
    std::function<QCoro::Task<NodePool>(NodePool pool, QSet<QString> exclude)> probeNodes;
    std::function<NodePool(NodeList nodes)> groupNodesByCountry;

    // Traffic meter.
    std::function<void()> startTrafficSession;
    std::function<void()> stopTrafficSession;
    std::function<QMetaObject::Connection(QObject *context, std::function<void(const TrafficFigures &)> listener)>
        subscribeTraffic;

    // The account's figures for the entitlement rules (the identity's own
    // when left empty).
    std::function<AccountEntitlement()> entitlement;

    // Custom pool.
    std::function<QCoro::Task<bool>()> loadUseCustomPool;
    std::function<QCoro::Task<>(bool value)> setUseCustomPool;
    std::function<QCoro::Task<NodeList>()> loadCustomPoolNodes;
    // The home screen's figure: counted while decoding, no list kept.
    std::function<QCoro::Task<int>()> loadCustomPoolCount;

    // Over the application's control plane, identity, failure records,
    // engine service, health vault, traffic meter and subscription store; a
    // call still under way keeps the vault or meter it runs on. The identity,
    // the failure records, the engine service and the subscription store
    // outlive the home state (the application builds them before and
    // destroys them after).
    static HomeStateServices real(ControlPlaneApi controlPlane, AccountIdentity &identity,
                                  ErrorReportState &errorReport, EngineService &engine,
                                  std::shared_ptr<NodeHealthVault> vault,
                                  std::shared_ptr<TrafficMeter> meter, SubscriptionStore &subscriptions);
};

} // namespace velto
