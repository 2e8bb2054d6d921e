#pragma once

#include "app/control_plane/control_plane_api.h"
#include "app/core/json.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace velto {

// What the update dialog shows, read from the version reply.
struct UpdateOffer {
    QString latestVersion;  // as sent, not trimmed
    bool forced = false;
    QString downloadUrl;    // trimmed; empty: no download
    QString mirrorUrl;      // the first https mirror, trimmed; empty: none
    QString changelog;      // trimmed
    QString sha256;         // trimmed
};

// Asks the control plane once per run whether a newer client exists.
// Every failure (network, status, shape) ends the check silently. The object
// that runs the check (the home screen) holds one: it remembers that the
// check has run.
class VersionCheck {
public:
    VersionCheck() = default;
    VersionCheck(const VersionCheck &) = delete;
    VersionCheck &operator=(const VersionCheck &) = delete;

    static constexpr std::chrono::milliseconds kRequestTimeout{6000};
    // The home state starts the check this long after it is created.
    static constexpr std::chrono::milliseconds kStartDelay{3000};

    // The request path, with the platform and the running version.
    static QString requestPath();

    // The reply object when the service answered 200 with an object whose
    // "code" is 200; otherwise nothing. Never throws.
    static QCoro::Task<std::optional<Json>> checkForUpdate(ControlPlaneApi api);

    // The offer a reply makes, or nothing when no dialog is to be shown:
    // "has_update" not true, an empty "latest_version", or "mirror_urls"
    // neither a list nor absent.
    static std::optional<UpdateOffer> offerFromReply(const Json &reply);

    // The once-per-run entry point for the home state: the first call checks
    // and returns the offer to show, when the screen is still mounted
    // afterwards; every later call returns nothing without asking. The call
    // is claimed before the task first waits, so the task holds nothing of
    // this object.
    QCoro::Task<std::optional<UpdateOffer>> checkOncePerRun(ControlPlaneApi api, std::function<bool()> mounted);

    bool hasRun() const { return m_ran; }

private:
    bool m_ran = false;
};

} // namespace velto
