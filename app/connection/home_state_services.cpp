#include "app/connection/home_state_services.h"

#include "app/control_plane/account_identity.h"
#include "app/control_plane/control_plane_api.h"
#include "app/control_plane/control_plane_calls.h"
#include "app/control_plane/error_telemetry.h"
#include "app/engine/engine_service.h"
#include "app/subscriptions/subscription_store.h"

namespace velto {

HomeStateServices HomeStateServices::real()
{
    HomeStateServices s;
    s.engine = &EngineService::instance();

    s.loadEndpointList = [] { return ControlPlaneApi::loadEndpointList(); };
    s.loadIdentity = [] { return AccountIdentity::instance().loadIdentity(); };
    s.identityUidHash = [] { return QString(AccountIdentity::instance().uidHash()); };
    s.verifyWithServer = [](QString region) { return AccountIdentity::instance().verifyWithServer(std::move(region)); };
    s.fetchNodes = [](QString region, QStringList exclude, bool freeOnly, int limit) {
        return ControlPlaneCalls::fetchNodes(std::move(region), std::move(exclude), freeOnly, limit);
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

    // Health vault, prober and traffic meter: wired when those modules are in.
    s.loadHealthVault = []() -> QCoro::Task<> { co_return; };
    s.healthCandidates = [](QString, QString, QSet<QString>) { return NodeList{}; };
    s.mergeProbeResults = [](QString, NodeList) -> QCoro::Task<> { co_return; };
    s.recordNodeSuccess = [](QString, QString) -> QCoro::Task<> { co_return; };
    s.demoteNode = [](QString, QString) -> QCoro::Task<> { co_return; };
    s.probeNodes = [](NodePool pool, QSet<QString>) -> QCoro::Task<NodePool> { co_return pool; };
    s.groupNodesByCountry = [](NodeList nodes) {
        NodePool pool;
        for (auto &node : nodes) {
            const std::string code = nodeText(node, "country_code", "AUTO");
            auto it = std::find_if(pool.begin(), pool.end(), [&](const auto &e) { return e.first == code; });
            if (it == pool.end())
                pool.emplace_back(code, NodeList{std::move(node)});
            else
                it->second.push_back(std::move(node));
        }
        return pool;
    };
    s.startTrafficSession = [] {};
    s.stopTrafficSession = [] {};
    s.subscribeTraffic = [](QObject *, std::function<void(const TrafficFigures &)>) { return QMetaObject::Connection(); };

    s.loadUseCustomPool = [] { return velto::loadUseCustomPool(); };
    s.loadCustomPoolNodes = [] { return velto::loadCustomPoolNodes(); };
    return s;
}

} // namespace velto
