#pragma once

#include "app/core/json.h"
#include "app/core/node_record.h"
#include "app/core/routing_rule.h"
#include "app/engine/engine_session.h"

#include <QByteArray>
#include <QList>
#include <QPair>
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

// Builds the core engine's configuration document and keeps four values of
// the last build for the parts that talk to the running engine. Static state
// only: it lives for the process, is replaced by every build and never
// persisted.
class CoreConfigBuilder {
public:
    CoreConfigBuilder() = delete;

    // The document and its session, from the settings alone: nothing is
    // kept between builds. exitMode is "auto", "free_only" or
    // "residential_only"; routingMode "smart", "global" or "direct". Backup
    // nodes count only in "free_only".
    static BuiltCoreConfig build(bool lanShare, const RoutingRuleList &appRules, const QString &exitMode,
                                 int localProxyPort, const NodePool &nodePool, const QString &routingMode,
                                 const NodeList &fallbackNodes = {}, bool preferFallback = false);

    // Older form, kept until its last readers move to the session of the
    // running engine: the document of build(), whose session values it also
    // keeps for outboundTagIndex() and the rest below.
    // The whole document as JSON text, two-space indented. exitMode is
    // "auto", "free_only" or "residential_only"; routingMode "smart",
    // "global" or "direct". Backup nodes count only in "free_only".
    static std::string buildCoreConfig(bool lanShare, const RoutingRuleList &appRules, const QString &exitMode,
                                       int localProxyPort, const NodePool &nodePool, const QString &routingMode,
                                       const NodeList &fallbackNodes = {}, bool preferFallback = false);

    // Outbound tag -> {"region": text, "node": node map}, one entry per node
    // outbound of the last build, in the order they were added. Callers that
    // look things up across an await take a copy.
    static const Json &outboundTagIndex();
    // True when the last build made both "outbound-public" and
    // "outbound-fallback" (the main group is then a selector over them).
    static bool hasFallbackSplit();
    // The controller secret of the last build; empty before the first one.
    static const QString &clashSecret();
    // The mixed proxy port of the last build (the default port before one).
    static int lastMixedPort();

    // {"Authorization": "Bearer " + secret} when a secret is set, else none.
    static QList<QPair<QByteArray, QByteArray>> clashAuthHeaders();

    // 16 bytes from the secure random generator as 32 lower-case hex digits.
    static QString generateClashSecret();

    // Host of each control-plane base endpoint in list order, each once.
    static QStringList controlPlaneHosts();

    // Trimmed; "/32" or "/128" appended to a bare IPv4 or IPv6 address.
    static QString ipToCidr(const QString &text);

    // Back to the state before any build.
    static void resetForTesting();
};

} // namespace velto
