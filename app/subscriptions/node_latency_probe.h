#pragma once

#include "app/core/json.h"
#include "app/core/node_record.h"
#include "app/engine/engine_session.h"

#include <QString>
#include <QCoroTask>
#include <chrono>
#include <optional>

namespace velto {

// Latency results: above 0 a time in milliseconds; these two otherwise.
inline constexpr int kLatencyUnreachable = -1;
inline constexpr int kLatencyUdpOnly = -2;

// The engine's own delay test: the time the engine is given, and the limit
// of the whole controller request around it.
inline constexpr int kEngineDelayTestTimeoutMs = 4500;
inline constexpr std::chrono::milliseconds kEngineDelayRequestLimit{5000};
// The direct measures when the engine cannot help.
inline constexpr std::chrono::milliseconds kDirectConnectLimit{3000};
inline constexpr std::chrono::milliseconds kHostLookupLimit{3000};
inline constexpr int kMinConnectLatencyMs = 1;
inline constexpr int kMaxConnectLatencyMs = 9999;
inline constexpr int kDefaultNodePort = 443;

// How fast one imported node answers: the engine's delay through the node's
// outbound when the last configuration holds the node, else a plain TCP
// connect time; for UDP-only hysteria2 nodes only whether the host resolves
// (kLatencyUdpOnly). Never fails: kLatencyUnreachable for every failure.
// The engine asked is the one `engine` describes (its controller and the
// outbound tag index of its document): the session of the engine service.
QCoro::Task<int> probeNodeLatency(NodeRecord node, EngineSession engine);

// The port a probe uses: `server_port` in its text form read as a whole
// decimal number, 443 when absent or not a number.
int latencyProbePort(const NodeRecord &node);

// The outbound tag in an engine document's tag index (outbound tag ->
// {"region", "node"}) whose node has this server and port and the same
// credential as `node`; the first in build order wins.
std::optional<QString> findNodeOutboundTag(const Json &tagIndex, const QString &host, int port,
                                           const NodeRecord &node);

} // namespace velto
