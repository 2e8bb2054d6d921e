#pragma once

#include <QStringList>

namespace velto {

// Control-plane client: static state only (endpoint list, caches).
class ControlPlaneApi {
public:
    ControlPlaneApi() = delete;

    // The base endpoints in list order, at this moment.
    static QStringList baseEndpoints();
};

} // namespace velto
