#pragma once

#include "app/core/json.h"

#include <QByteArray>
#include <QMap>
#include <QString>

namespace velto {

// The reply of every control-plane request: whatever status it carries.
// Callers judge the status themselves.
struct ControlPlaneReply {
    int status = 0;
    QByteArray bodyBytes;
    // Lower-case header name -> its values joined with ", ".
    QMap<QString, QString> headers;

    // The body decoded as strict UTF-8 JSON; throws VeltoError on anything else.
    Json json() const;
    // The body as strict UTF-8 text; throws VeltoError on malformed bytes.
    QString text() const;
};

} // namespace velto
