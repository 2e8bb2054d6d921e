/*
 * Binds the callables that the connection logic works through to the real engine, control plane,
 * vault, meter and subscription store. HomeStateServices::real fills the outer table and has
 * EngineCalls::forEngine fill the inner one; the coroutines before them do the work that takes
 * more than a forwarded call. Controller requests go through one helper and turn failures into
 * plain values such as false, an empty string or nullopt. Objects taken by reference or raw
 * pointer must outlive every copy of the tables, while the vault, meter and ranker are shared and
 * stay alive for calls still running.
 */
#include "app/connection/home_state_services.h"

#include "app/connection/candidate_ranker.h"
#include "app/connection/node_health_vault.h"
#include "app/connection/traffic_meter.h"
#include "app/connection/usage_format.h"

#include "app/control_plane/account_identity.h"
#include "app/control_plane/control_plane_api.h"
#include "app/control_plane/control_plane_calls.h"
#include "app/control_plane/error_report_state.h"
#include "app/engine/engine_controller_client.h"
#include "app/engine/engine_service.h"
#include "app/platform/deployment.h"
#include "app/platform/log.h"
#include "app/platform/async_helpers.h"
#include "app/platform/run_guard.h"
#include "app/platform/detached.h"
#include "app/platform/http_client.h"
#include "app/subscriptions/subscription_store.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QTimer>
#include <QUrl>
#include <set>

namespace velto {

namespace {

// A vault or meter call that keeps its object for as long as it runs.
QCoro::Task<> keepingVault(std::shared_ptr<NodeHealthVault> vault,
                           QCoro::Task<> (NodeHealthVault::*call)(std::string, std::string), std::string region,
                           std::string key)
{
    // The shared pointer and both strings are by-value parameters, so they live in the coroutine's
    // frame until the call ends. With references, a caller that drops its services during the wait
    // would leave the call without its object.
    co_await ((*vault).*call)(std::move(region), std::move(key));
}

// Separate from keepingVault because the call takes a node list as its second argument, which does
// not fit that member pointer's type.
QCoro::Task<> mergeKeepingVault(std::shared_ptr<NodeHealthVault> vault, std::string region, NodeList nodes)
{
    co_await vault->mergeProbeResults(std::move(region), std::move(nodes));
}

QCoro::Task<> loadKeepingVault(std::shared_ptr<NodeHealthVault> vault)
{
    co_await vault->loadHealthVault();
}

// The ranker holds no state between runs; a run keeps it to its end even
// when the services that made it are gone.
QCoro::Task<NodePool> probeKeepingRanker(std::shared_ptr<CandidateRanker> ranker, NodePool pool,
                                         std::set<std::string> exclude)
{
    co_return co_await ranker->probeNodes(std::move(pool), std::move(exclude));
}

// Its own share of the meter lets the stop finish after the services table that launched it is
// gone.
QCoro::Task<> stopKeepingMeter(std::shared_ptr<TrafficMeter> meter)
{
    co_await meter->stopTrafficSession();
}


using Ms = std::chrono::milliseconds;

QCoro::Task<> pauseFor(Ms duration)
{
    co_await preciseSleep(duration);
}

// A controller request of the engine of `session`, always with its secret;
// a failure or the limit gives status 0.
QCoro::Task<ControllerReply> controller(EngineSession session, QByteArray method, QByteArray pathAndQuery,
                                        std::optional<QByteArray> body, Ms limit)
{
    // The client is a local of this coroutine, so it exists until the reply has arrived.
    const EngineControllerClient client(std::move(session));
    ControllerRequest request;
    request.method = std::move(method);
    request.pathAndQuery = std::move(pathAndQuery);
    // nullopt means a request without a body, as the GET calls below pass it.
    request.jsonBody = std::move(body);
    request.limit = limit;
    ControllerReply reply = co_await client.send(std::move(request));
    co_return reply;
}

QCoro::Task<bool> controllerVersion(EngineSession session, Ms limit)
{
    const ControllerReply reply = co_await controller(std::move(session), "GET", "/version", std::nullopt, limit);
    // The status alone decides. The body is not read, and a request that failed or ran out of time
    // has status 0, so it gives false.
    co_return reply.status == 200;
}

QCoro::Task<bool> controllerPutSelector(EngineSession session, QString group, Ms limit)
{
    // For a group called "backup" the body is {"name":"backup"}: the member that the selector
    // named in the path is to use from now on.
    const QByteArray body = QByteArray::fromStdString(dumpJson(Json{{"name", group.toStdString()}}));
    const ControllerReply reply =
        co_await controller(std::move(session), "PUT", "/proxies/outbound-auto", body, limit);
    co_return reply.ok();
}

// Reads which member a group currently uses. With {"proxies":{"outbound-auto":{"now":"backup"}}}
// and the group "outbound-auto", the result is the text of "backup". A failed request, a reply of
// another shape and an unknown group all give an empty string, so the caller cannot tell them
// apart.
QCoro::Task<QString> controllerMemberInUse(EngineSession session, QString group, Ms limit)
{
    const ControllerReply reply = co_await controller(std::move(session), "GET", "/proxies", std::nullopt, limit);
    if (reply.status != 200)
        co_return QString();
    const Json doc = reply.json();
    // The checks go from the outside in, and each must come before the lookup it covers: on a
    // const Json, operator[] with an absent key is undefined and adds no entry.
    if (!doc.is_object() || !doc.contains("proxies") || !doc["proxies"].is_object())
        co_return QString();
    const Json &proxies = doc["proxies"];
    const std::string key = group.toStdString();
    if (!proxies.contains(key) || !proxies[key].is_object() || !proxies[key].contains("now"))
        co_return QString();
    co_return QString::fromStdString(jsonTextForm(proxies[key]["now"]));
}

QCoro::Task<std::optional<Json>> controllerGroupDelays(EngineSession session, QString group, Ms limit)
{
    // Encoded because the address becomes a query value: a bare "&" in it would end the value
    // early and start another parameter.
    const QByteArray checkUrl = QUrl::toPercentEncoding(QString::fromStdString(deployment().checkUrl));
    // The group name is one path segment, so its slashes and spaces need encoding too: "a b/c"
    // becomes "a%20b%2Fc". Two times apply here: the timeout in the query is sent to the
    // controller for its test, while `limit` bounds the whole request on this side. If `limit`
    // runs out first, the status is 0 and the caller gets nullopt, even if the controller was
    // still testing.
    const QByteArray path = "/group/" + QUrl::toPercentEncoding(group) + "/delay?url=" + checkUrl
                            + "&timeout=" + QByteArray::number(EngineCalls::kGroupDelayTestTimeoutMs);
    const ControllerReply reply = co_await controller(std::move(session), "GET", path, std::nullopt, limit);
    if (reply.status != 200) {
        vlog("VERIFY", QStringLiteral("group test of %1 answered %2").arg(group).arg(reply.status));
        co_return std::nullopt;
    }
    Json delays = reply.json();
    // An empty object passes this check, so a test that reports no delays stays distinct from one
    // that gave no usable answer.
    if (!delays.is_object())
        co_return std::nullopt;
    co_return std::optional<Json>(std::move(delays));
}

// One request under a hard limit, aborted at the limit. A failure or the
// limit gives status 0.
QCoro::Task<HttpResponse> sendLimited(HttpRequest request, Ms limit)
{
    // One token goes to both the request and withTimeout, which ties the wait that runs out to the
    // request it has to abort.
    auto cancel = CancelToken::create();
    request.timeout = limit;
    request.cancel = cancel;
    try {
        // Created inside the try block, so an exception thrown while the request is being set up
        // is handled like one thrown during the wait.
        QCoro::Task<HttpResponse> send = HttpClient::send(std::move(request));
        std::optional<HttpResponse> response = co_await withTimeout(std::move(send), limit, cancel);
        if (response)
            co_return HttpResponse(std::move(*response));
    } catch (const std::exception &) {
    }
    // Reached when the time ran out and when sending threw a std::exception. Callers therefore
    // check the status and need no try block of their own.
    co_return HttpResponse{};
}

// Through the engine's local mixed port, never straight to the check server:
// only a check that crosses the tunnel says the tunnel works.
QCoro::Task<std::optional<int>> tunnelCheck(int localProxyPort, QString url, Ms limit)
{
    HttpRequest request;
    request.url = QUrl(url);
    // The port has to fit 16 bits: 10808 passes unchanged, while 70000 would wrap to 4464.
    request.proxy = HttpProxy{QStringLiteral("127.0.0.1"), quint16(localProxyPort)};
    // A kept connection could have been opened before the selector moved and would then say
    // nothing about the node in use now. A new one also makes the measured time include the
    // connection's set-up.
    request.reuseConnection = false;
    QElapsedTimer stopwatch;
    stopwatch.start();
    const HttpResponse response = co_await sendLimited(std::move(request), limit);
    const int elapsed = int(stopwatch.elapsed());
    // Only these two statuses count as reachable. A 204 after 180 ms returns 180; a 502 after the
    // same time returns nullopt, although something did answer.
    if (response.status == 204 || response.status == 200)
        co_return elapsed;
    vlog("VERIFY", QStringLiteral("check of %1 unreachable (status %2, %3 ms)").arg(url).arg(response.status).arg(elapsed));
    co_return std::nullopt;
}

// The engine service asks its own guard whether a start is still wanted:
// this one goes stale when the connection's run ends.
QCoro::Task<bool> startForRun(EngineService *engine, QString configText, int port, ScopeGuard guard,
                              std::shared_ptr<CancelToken> runEnded)
{
    // A run that has already ended must not start an engine. No suspension lies between this check
    // and the registration below, so work on the same thread cannot end the run in between; keep
    // it that way.
    if (guard.isStale())
        co_return false;
    // The counter serves this one start. Its guard is what startCore consults, and advancing the
    // counter makes that guard stale, which carries the end of the run into the engine service. It
    // is shared because the callback below holds it as well.
    auto wanted = std::make_shared<RunCounter>();
    const RunGuard startGuard = wanted->take();
    // Has to stay a named local across the co_await: the end of the run must be able to reach the
    // start for as long as startCore is working.
    const CancelRegistration ended(runEnded, [wanted] { wanted->advance(); });
    const bool started = co_await engine->startCore(std::move(configText), port, startGuard);
    co_return started;
}

} // namespace

// With a null engine, the calls that need the service keep the values EngineCalls gives them by
// default, and only the controller, check and sleep calls are set. The lambdas hold the raw
// pointer, so the engine must outlive every copy of the result.
EngineCalls EngineCalls::forEngine(EngineService *engine)
{
    EngineCalls c;
    if (engine) {
        c.start = [engine](QString configText, int port, EngineSession session, ScopeGuard guard,
                           std::shared_ptr<CancelToken> runEnded) {
            // Handed over before startForRun, so startCore runs with the session of this start
            // already in place.
            engine->setSession(std::move(session));
            return startForRun(engine, std::move(configText), port, std::move(guard), std::move(runEnded));
        };
        c.stop = [engine] { return engine->stopCore(); };
        c.subscribe = [engine](QObject *context, std::function<void(EngineState)> listener) {
            return engine->subscribeState(context, std::move(listener));
        };
        c.unsubscribe = [engine](int id) { engine->unsubscribeStatus(id); };
        c.isRunning = [engine] { return engine->isEngineRunning(); };
    }
    // These need no engine object: the controller calls reach the engine through the session
    // passed to each, and the tunnel check through the local port.
    c.version = controllerVersion;
    c.putSelector = controllerPutSelector;
    c.memberInUse = controllerMemberInUse;
    c.groupDelays = controllerGroupDelays;
    c.checkThroughTunnel = tunnelCheck;
    c.sleep = pauseFor;
    return c;
}

// The control plane is copied into the lambdas and the vault and meter are shared, but identity,
// error report, engine and subscriptions are held by address. Their owner must keep them until the
// last copy of the services and the last call made through it are gone.
HomeStateServices HomeStateServices::real(ControlPlaneApi controlPlane, AccountIdentity &identity,
                                          ErrorReportState &errorReport, EngineService &engine,
                                          std::shared_ptr<NodeHealthVault> vault, std::shared_ptr<TrafficMeter> meter,
                                          SubscriptionStore &subscriptions)
{
    HomeStateServices s;
    s.controlPlane = controlPlane;
    s.identity = &identity;
    s.errorReport = &errorReport;
    s.engine = &engine;
    s.engineCalls = EngineCalls::forEngine(s.engine);

    s.loadEndpointList = [controlPlane] { return controlPlane.loadEndpointList(); };
    s.loadIdentity = [&identity] { return identity.loadIdentity(); };
    // Asks the identity at each call instead of keeping the value from the time of wiring, so a
    // hash that changes later is seen.
    s.identityUidHash = [&identity] { return QString(identity.uidHash()); };
    s.verifyWithServer = [controlPlane, &identity](QString region) {
        return identity.verifyWithServer(controlPlane, std::move(region));
    };
    s.fetchNodes = [controlPlane, &identity](QString region, QStringList exclude, bool freeOnly, int limit,
                                             std::shared_ptr<CancelToken> cancel) {
        return ControlPlaneCalls::fetchNodes(identity, controlPlane, std::move(region), std::move(exclude), freeOnly, limit,
                                             std::move(cancel));
    };
    s.fetchRegions = [controlPlane] { return ControlPlaneCalls::fetchRegions(controlPlane); };
    s.fetchRoutingPresets = [controlPlane] { return ControlPlaneCalls::fetchRoutingPresets(controlPlane); };
    s.sendHeartbeat = [controlPlane, &identity](QString region, QString uidHash) {
        return ControlPlaneCalls::sendHeartbeat(identity, controlPlane, std::move(region), std::move(uidHash));
    };
    s.reportNodeUnreachable = [controlPlane](QString server, int port) {
        return ControlPlaneCalls::reportNodeUnreachable(controlPlane, std::move(server), port);
    };
    s.reportConnectFailure = [errors = &errorReport](QString detail, QString region) {
        errors->reportConnectFailure(detail, region);
    };

    // Health vault and candidate prober.
    s.loadHealthVault = [vault] { return loadKeepingVault(vault); };
    // The state holds its keys as QString and the vault takes std::string, so the exclusion set is
    // rebuilt for each call; the exit mode goes through as it is.
    s.healthCandidates = [vault](QString region, QString exitMode, QSet<QString> exclude) {
        std::set<std::string> keys;
        for (const QString &key : exclude)
            keys.insert(key.toStdString());
        return vault->healthCandidates(region.toStdString(), exitMode, keys);
    };
    s.mergeProbeResults = [vault](QString region, NodeList nodes) {
        return mergeKeepingVault(vault, region.toStdString(), std::move(nodes));
    };
    s.recordNodeSuccess = [vault](QString region, QString key) {
        return keepingVault(vault, &NodeHealthVault::recordNodeSuccess, region.toStdString(), key.toStdString());
    };
    s.demoteNode = [vault](QString region, QString key) {
        return keepingVault(vault, &NodeHealthVault::demoteNode, region.toStdString(), key.toStdString());
    };
    // One ranker is made here and shared by all copies of this callable; each probe takes its own
    // share for the length of its run.
    s.probeNodes = [ranker = std::make_shared<CandidateRanker>()](NodePool pool, QSet<QString> exclude) {
        std::set<std::string> keys;
        for (const QString &key : exclude)
            keys.insert(key.toStdString());
        return probeKeepingRanker(ranker, std::move(pool), std::move(keys));
    };
    s.groupNodesByCountry = [](NodeList nodes) { return CandidateRanker::groupNodesByCountry(nodes); };
    // Traffic meter: one session per connection; the stop sends the final
    // report and the zero snapshot on its own time.
    s.startTrafficSession = [meter] { meter->startTrafficSession(); };
    // Left running on purpose: the final report belongs to the meter, which
    // outlives the connection and the state; nothing of the state is read.
    s.stopTrafficSession = [meter] { runDetached(stopKeepingMeter(meter), "TRAFFIC"); };
    // The connection ends with `context` or with the meter, whichever goes first, and the returned
    // handle lets the subscriber end it sooner. The inner lambda captures only the listener, so a
    // subscription does not keep the meter alive.
    s.subscribeTraffic = [meter](QObject *context, std::function<void(const TrafficFigures &)> listener) {
        return QObject::connect(meter.get(), &TrafficMeter::snapshot, context,
                                [listener = std::move(listener)](const TrafficSnapshot &snapshot) {
                                    // The values are matched by position: upload speed, download
                                    // speed, paid total, free total. Swapping two of the same type
                                    // would still compile and show the wrong figure.
                                    listener({snapshot.uploadSpeed, snapshot.downloadSpeed,
                                              formatBytes(snapshot.paidBytesTotal), formatBytes(snapshot.freeBytesTotal)});
                                });
    };

    s.loadUseCustomPool = [&subscriptions] { return subscriptions.loadUseCustomPool(); };
    s.setUseCustomPool = [&subscriptions](bool value) { return subscriptions.setUseCustomPool(value); };
    s.loadCustomPoolNodes = [&subscriptions] { return subscriptions.loadCustomPoolNodes(); };
    s.loadCustomPoolCount = [&subscriptions] { return subscriptions.loadCustomPoolCount(); };
    return s;
}

} // namespace velto
