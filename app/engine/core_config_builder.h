#pragma once

#include "app/control_plane/control_plane_api.h"
#include "app/core/json.h"
#include "app/core/node_record.h"
#include "app/core/routing_rule.h"
#include "app/engine/engine_session.h"

#include <QString>
#include <QStringList>
#include <string>
#include <utility>
#include <vector>

namespace velto {

// Pool key -> nodes, in the order the groups appear in the document. Keys are
// upper-case country codes, "AUTO" (nodes without a country) or "CUSTOM".
using NodePool = std::vector<std::pair<std::string, NodeList>>;

// One build: the document as JSON text and what the parts that talk to the
// engine started with it need (controller secret, ports, tag index, split).
struct BuiltCoreConfig {
    std::string document;
    EngineSession session;
};

// Builds the core engine's configuration document. Pure: the settings go
// in, the document and the session values an engine started from it runs
// with come out, and nothing is kept between builds.
class CoreConfigBuilder {
public:
    CoreConfigBuilder() = delete;

    // exitMode is "auto", "free_only" or
    // "residential_only"; routingMode "smart", "global" or "direct". Backup
    // nodes count only in "free_only".
    // controlPlaneBases: the control plane's endpoint list at this moment
    // (its hosts go direct); the deployment's built-in list when not given.
    static BuiltCoreConfig build(bool lanShare, const RoutingRuleList &appRules, const QString &exitMode,
                                 int localProxyPort, const NodePool &nodePool, const QString &routingMode,
                                 const NodeList &fallbackNodes = {}, bool preferFallback = false,
                                 const QStringList &controlPlaneBases = ControlPlaneApi::builtInEndpoints());

    // 16 bytes from the secure random generator as 32 lower-case hex digits.
    static QString generateClashSecret();

    // The controller port the documents name: the engine's fixed one, or
    // the one a test process chose so that suites run side by side (0
    // returns to the fixed port).
    static int controllerPort();
    static void setControllerPortForTesting(int port);

    // Host of each control-plane base endpoint in list order, each once.
    static QStringList controlPlaneHosts(const QStringList &bases);

    // Trimmed; "/32" or "/128" appended to a bare IPv4 or IPv6 address.
    static QString ipToCidr(const QString &text);
};

} // namespace velto
