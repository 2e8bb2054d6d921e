#pragma once

#include "app/core/json.h"
#include "app/engine/engine_constants.h"

#include <QString>

namespace velto {

// What the parts that talk to a running engine need to know of the document
// it was started with: where its controller and mixed inbound listen, the
// controller secret, which outbound carries which node, and whether the main
// group is a selector over "outbound-public" and "outbound-fallback".
struct EngineSession {
    QString controllerSecret;
    int mixedPort = engine::kDefaultMixedPort;
    int controllerPort = engine::kClashApiPort;
    // Outbound tag -> {"region": text, "node": node map}, in document order.
    Json outboundTagIndex = Json::object();
    bool fallbackSplit = false;
};

} // namespace velto
