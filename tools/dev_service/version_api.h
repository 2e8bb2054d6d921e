#pragma once

#include "app/core/json.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace velto::dev {

class DevService;

// The client version route, GET /api/v1/client/version?platform=&current=.
// A switch chooses the answer: no update, an update, or a forced update.
// The demo sets it with VELTO_DEV_UPDATE=none|update|force (default none);
// tests reach the state through service.extension<VersionApiState>().
struct VersionApiState {
    enum class Offer { None, Update, Forced };

    VersionApiState();

    Offer offer = Offer::None;
    QString latestVersion = QStringLiteral("1.2.0");
    QString changelog = QStringLiteral("Faster connects and a clearer home screen.\nFixes for reconnecting after sleep.");
    QString sha256 = QStringLiteral("9f2c4d0e7b1a5c3e8d6f4a2b0c9e7d5f3a1b8c6e4d2f0a9b7c5e3d1f8a6b4c2e");
    // The download and mirror links; by default files on the service itself
    // (https://localhost:<port>/downloads/...), so nothing leaves the machine.
    std::optional<QString> downloadUrl;
    std::optional<QStringList> mirrorUrls;
    // Tests: the whole reply document, sent as is with HTTP 200.
    std::optional<Json> replyOverride;

    static Offer offerFromText(const QString &text);
};

void registerVersionApi(DevService &service);

} // namespace velto::dev
