#include "app/control_plane/control_plane_reply.h"

#include "app/platform/velto_error.h"

#include <QStringDecoder>

namespace velto {

QString ControlPlaneReply::text() const
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString out = decoder.decode(bodyBytes);
    if (decoder.hasError())
        throw VeltoError(QStringLiteral("FormatException: Invalid UTF-8 in reply"));
    return out;
}

Json ControlPlaneReply::json() const
{
    // nlohmann rejects malformed UTF-8 inside strings itself; bytes outside
    // strings are rejected by the grammar.
    Json doc = parseJsonLenientNoThrow(bodyBytes.toStdString());
    if (doc.is_discarded())
        throw VeltoError(QStringLiteral("FormatException: Unexpected reply (not JSON)"));
    return doc;
}

} // namespace velto
