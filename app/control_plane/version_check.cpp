/*
 * Asks the service for the newest client version and distils the reply into an offer to show.
 * checkOncePerRun claims the run at once and hands the waiting to offerIfClaimed, which calls
 * checkForUpdate and then offerFromReply. Network and shape problems turn into an empty result on
 * the way, so the caller sees either an offer or nothing.
 */
#include "app/control_plane/version_check.h"

#include "app/control_plane/account_identity.h"
#include "app/control_plane/control_plane_api.h"
#include "app/core/node_record.h"
#include "app/platform/log.h"

#include <QUrl>

namespace velto {

namespace {

// Absent and null count as empty; any other value gives its text form.
QString textOf(const Json &obj, const char *key)
{
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return {};
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    return QString::fromStdString(jsonTextForm(*it));
}

// Only a JSON boolean counts: the text "true" or the number 1 reads as false.
bool isTrue(const Json &obj, const char *key)
{
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

ControlPlaneApi::EndpointRequest versionRequest(ControlPlaneApi api, QString path)
{
    return [api, path](QString base) { return api.getJson(base + path, VersionCheck::kRequestTimeout); };
}

// The check of a claimed run: the offer, when the screen is still mounted
// once the reply is in.
QCoro::Task<std::optional<UpdateOffer>> offerIfClaimed(bool claimed, ControlPlaneApi api, std::function<bool()> mounted)
{
    if (!claimed)
        co_return std::nullopt;
    const std::optional<Json> reply = co_await VersionCheck::checkForUpdate(api);
    // Asked again after the wait, since the screen may have closed meanwhile. An empty function
    // counts as mounted.
    if (mounted && !mounted())
        co_return std::nullopt;
    if (!reply)
        co_return std::nullopt;
    co_return VersionCheck::offerFromReply(*reply);
}

} // namespace

QString VersionCheck::requestPath()
{
    // The platform is percent-encoded, but the version is appended as it is, so it must hold only
    // characters that are valid in a query.
    return QStringLiteral("/api/v1/client/version?platform=")
           + QString::fromLatin1(QUrl::toPercentEncoding(AccountIdentity::kPlatform))
           + QStringLiteral("&current=") + AccountIdentity::kAppVersion;
}

QCoro::Task<std::optional<Json>> VersionCheck::checkForUpdate(ControlPlaneApi api)
{
    try {
        const ControlPlaneReply reply =
            co_await api.withEndpointFailover(versionRequest(api, requestPath()), false);
        if (reply.status != 200)
            co_return std::nullopt;
        const Json body = reply.json();
        if (!body.is_object())
            co_return std::nullopt;
        auto code = body.find("code");
        // The body carries its own code besides the HTTP status, and both must be 200. Compared as
        // a double, 200 and 200.0 both pass; the text "200" does not.
        if (code == body.end() || !code->is_number() || code->get<double>() != 200.0)
            co_return std::nullopt;
        co_return body;
    } catch (const std::exception &e) {
        vlog("VERSION", QStringLiteral("version check failed: %1").arg(QString::fromUtf8(e.what()).left(120)));
    } catch (...) {
        vlog("VERSION", QStringLiteral("version check failed"));
    }
    co_return std::nullopt;
}

std::optional<UpdateOffer> VersionCheck::offerFromReply(const Json &reply)
{
    if (!reply.is_object() || !isTrue(reply, "has_update"))
        return std::nullopt;
    UpdateOffer offer;
    offer.latestVersion = textOf(reply, "latest_version");
    offer.forced = isTrue(reply, "force_update");
    offer.downloadUrl = textOf(reply, "download_url").trimmed();
    // A null list is treated like an absent one: the offer stands, without a mirror.
    if (auto mirrors = reply.find("mirror_urls"); mirrors != reply.end() && !mirrors->is_null()) {
        if (!mirrors->is_array())
            return std::nullopt;
        for (const auto &entry : *mirrors) {
            const QString candidate =
                (entry.is_string() ? QString::fromStdString(entry.get<std::string>())
                                   : QString::fromStdString(jsonTextForm(entry)))
                    .trimmed();
            // The prefix test is case-sensitive and runs after trimming. Entries that fail it are
            // skipped, and the first match ends the search.
            if (candidate.startsWith(QLatin1String("https://"))) {
                offer.mirrorUrl = candidate;
                break;
            }
        }
    }
    offer.changelog = textOf(reply, "changelog").trimmed();
    offer.sha256 = textOf(reply, "sha256").trimmed();
    if (offer.latestVersion.isEmpty())
        return std::nullopt;
    return offer;
}

QCoro::Task<std::optional<UpdateOffer>> VersionCheck::checkOncePerRun(ControlPlaneApi api, std::function<bool()> mounted)
{
    // This is an ordinary function, not a coroutine, so the claim is made during the call itself
    // and two calls in a row cannot both check. A call made while unmounted claims nothing and
    // leaves the check for a later one.
    const bool claimed = !m_ran && (!mounted || mounted());
    if (claimed)
        m_ran = true;
    // The free coroutine receives only values, so this object may be destroyed while the task is
    // still waiting.
    return offerIfClaimed(claimed, std::move(api), std::move(mounted));
}

} // namespace velto
