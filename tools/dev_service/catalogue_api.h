#pragma once

#include "app/core/json.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <set>

namespace velto::dev {

class DevService;

// Nodes, regions and routing presets of the local control-plane service, plus
// the routes that only record (heartbeat, node reports, error telemetry; see
// DevService::requests). The catalogue comes from tools/dev_service/nodes.json
// (or the file named by VELTO_DEV_NODES). Tests reach the state through
// service.extension<CatalogueApiState>() and may replace any part of it.
struct CatalogueApiState {
    CatalogueApiState();

    // Node maps as the client receives them. Nodes whose source_type is
    // "free_scraped" form the free pool; the others are served only with a
    // valid session ticket.
    Json nodes = Json::array();
    // The `data` list of the regions reply (available_count is filled in from
    // the nodes when a country has none).
    Json regions = Json::array();
    Json presets = Json::array();

    // Default number of nodes when the request names no limit.
    int defaultLimit = 10;

    // Tests: answers 401 to this many node requests that carry a valid ticket
    // (-1: to all of them).
    int forceUnauthorizedNodes = 0;
    // Switch: node requests for these regions (upper-case codes, "AUTO" for
    // the free pool) send the reply head and then go silent, so the client's
    // own limit has to end them.
    std::set<QString> hangingRegions;
    // Switch: every node request that carries a session ticket is refused
    // with 401, as when the control plane no longer accepts the ticket.
    bool refuseTickets = false;
    // Tests: replies with an empty payload (no nodes).
    bool emptyNodesPayload = false;
    // Tests: the whole regions reply document, sent as is with HTTP 200.
    std::optional<Json> regionsReplyOverride;
    // The reply's control_plane_endpoints; by default the deployment's bases.
    std::optional<QStringList> controlPlaneEndpoints;

    // Loads nodes, regions and presets from a catalogue file; false when it
    // cannot be read.
    bool loadFile(const QString &path);
    static QString defaultFile();
};

void registerCatalogueApi(DevService &service);

} // namespace velto::dev
