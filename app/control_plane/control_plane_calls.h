#pragma once

#include "app/control_plane/control_plane_api.h"
#include "app/core/node_record.h"
#include "app/core/region_catalogue.h"
#include "app/core/routing_rule.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>

namespace velto {

class AccountIdentity;
class CancelToken;


// The control-plane calls the connection logic and start-up make: node lists,
// heartbeats, unreachable-node reports, the region catalogue and the routing
// presets. Each runs over the withEndpointFailover of the control-plane client
// it is handed.
class ControlPlaneCalls {
public:
    ControlPlaneCalls() = delete;

    static constexpr auto kTicketWaitLimit = std::chrono::seconds(4);
    static constexpr auto kHeartbeatTimeout = std::chrono::seconds(8);
    static constexpr auto kNodeReportTimeout = std::chrono::seconds(4);
    static constexpr auto kPresetsTimeout = std::chrono::seconds(8);
    // Longest exclusion list sent with a node request.
    static constexpr int kMaxExcluded = 30;

    // Nodes of region (a country code, or "AUTO" for the free pool). exclude:
    // endpoint keys (server:port) of dead nodes, in the caller's order.
    // Throws VeltoError: "Fetch nodes failed: HTTP <status>", a transport,
    // payload or JSON failure. Cancelling `cancel` aborts the request in
    // flight and sends no further one; the fetch then fails. The ticket is
    // the identity's.
    static QCoro::Task<NodeList> fetchNodes(AccountIdentity &identity, ControlPlaneApi api, QString region,
                                            QStringList exclude, bool freeOnly, int limit,
                                            std::shared_ptr<CancelToken> cancel = {});

    // The query path fetchNodes sends (tests and logs).
    static QString nodesQueryPath(const QString &region, const QStringList &exclude, bool freeOnly, int limit,
                                  bool withTicket);

    // Never fail. A heartbeat names the identity's account.
    static QCoro::Task<> sendHeartbeat(const AccountIdentity &identity, ControlPlaneApi api, QString regionCode,
                                       QString uidHash);
    static QCoro::Task<> reportNodeUnreachable(ControlPlaneApi api, QString server, int serverPort);
    // Preset rules (isPreset true, userModified false, non-empty ids); empty on
    // any failure.
    static QCoro::Task<RoutingRuleList> fetchRoutingPresets(ControlPlaneApi api);

    // The region catalogue; also hands the reply's endpoint list to the
    // endpoint list and caches a non-empty catalogue. Throws VeltoError.
    static QCoro::Task<RegionCatalogue> fetchRegions(ControlPlaneApi api);
};

} // namespace velto
