#include "app/connection/home_state_services.h"

#include "app/connection/candidate_ranker.h"
#include "app/connection/node_health_vault.h"
#include "app/connection/traffic_meter.h"
#include "app/connection/usage_format.h"

#include "app/control_plane/account_identity.h"
#include "app/control_plane/control_plane_api.h"
#include "app/control_plane/control_plane_calls.h"
#include "app/control_plane/error_telemetry.h"
#include "app/engine/engine_service.h"
#include "app/platform/detached.h"
#include "app/subscriptions/subscription_store.h"

#include <set>

namespace velto {

HomeStateServices HomeStateServices::real()
{
    HomeStateServices s;
    s.engine = &EngineService::instance();

    s.loadEndpointList = [] { return ControlPlaneApi::loadEndpointList(); };
    s.loadIdentity = [] { return AccountIdentity::instance().loadIdentity(); };
    s.identityUidHash = [] { return QString(AccountIdentity::instance().uidHash()); };
    s.verifyWithServer = [](QString region) { return AccountIdentity::instance().verifyWithServer(std::move(region)); };
    s.fetchNodes = [](QString region, QStringList exclude, bool freeOnly, int limit,
                      std::shared_ptr<CancelToken> cancel) {
        return ControlPlaneCalls::fetchNodes(std::move(region), std::move(exclude), freeOnly, limit, std::move(cancel));
    };
    s.fetchRegions = [] { return ControlPlaneCalls::fetchRegions(); };
    s.fetchRoutingPresets = [] { return ControlPlaneCalls::fetchRoutingPresets(); };
    s.sendHeartbeat = [](QString region, QString uidHash) {
        return ControlPlaneCalls::sendHeartbeat(std::move(region), std::move(uidHash));
    };
    s.reportNodeUnreachable = [](QString server, int port) {
        return ControlPlaneCalls::reportNodeUnreachable(std::move(server), port);
    };
    s.reportConnectFailure = [](QString detail, QString region) { ErrorReportState::reportConnectFailure(detail, region); };

    // Health vault and candidate prober.
    s.loadHealthVault = [] { return NodeHealthVault::instance().loadHealthVault(); };
    s.healthCandidates = [](QString region, QString exitMode, QSet<QString> exclude) {
        std::set<std::string> keys;
        for (const QString &key : exclude)
            keys.insert(key.toStdString());
        return NodeHealthVault::instance().healthCandidates(region.toStdString(), exitMode, keys);
    };
    s.mergeProbeResults = [](QString region, NodeList nodes) {
        return NodeHealthVault::instance().mergeProbeResults(region.toStdString(), std::move(nodes));
    };
    s.recordNodeSuccess = [](QString region, QString key) {
        return NodeHealthVault::instance().recordNodeSuccess(region.toStdString(), key.toStdString());
    };
    s.demoteNode = [](QString region, QString key) {
        return NodeHealthVault::instance().demoteNode(region.toStdString(), key.toStdString());
    };
    s.probeNodes = [](NodePool pool, QSet<QString> exclude) {
        static CandidateRanker ranker;
        std::set<std::string> keys;
        for (const QString &key : exclude)
            keys.insert(key.toStdString());
        return ranker.probeNodes(std::move(pool), std::move(keys));
    };
    s.groupNodesByCountry = [](NodeList nodes) { return CandidateRanker::groupNodesByCountry(nodes); };
    // Traffic meter: one session per connection; the stop sends the final
    // report and the zero snapshot on its own time.
    s.startTrafficSession = [] { TrafficMeter::instance().startTrafficSession(); };
    s.stopTrafficSession = [] { runDetached(TrafficMeter::instance().stopTrafficSession(), "TRAFFIC"); };
    s.subscribeTraffic = [](QObject *context, std::function<void(const TrafficFigures &)> listener) {
        return QObject::connect(&TrafficMeter::instance(), &TrafficMeter::snapshot, context,
                                [listener = std::move(listener)](const TrafficSnapshot &snapshot) {
                                    listener({snapshot.uploadSpeed, snapshot.downloadSpeed,
                                              formatBytes(snapshot.paidBytesTotal), formatBytes(snapshot.freeBytesTotal)});
                                });
    };

    s.loadUseCustomPool = [] { return velto::loadUseCustomPool(); };
    s.loadCustomPoolNodes = [] { return velto::loadCustomPoolNodes(); };
    return s;
}

} // namespace velto
