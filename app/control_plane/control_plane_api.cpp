#include "app/control_plane/control_plane_api.h"

#include "app/platform/deployment.h"

namespace velto {

QStringList ControlPlaneApi::baseEndpoints()
{
    QStringList out;
    for (const auto &b : deployment().controlPlaneBases)
        out << QString::fromStdString(b);
    return out;
}

} // namespace velto
