/*
 * Answers the client's version query from a switchable state, so that the demo and tests can play
 * through no update, an update or a forced one. The state takes its offer from the environment
 * when it is constructed, and tests may change it afterwards; the handler reads it afresh on each
 * request. Links that the state leaves unset are built to point back at this service, where two
 * prefix routes answer them with a short text.
 */
#include "tools/dev_service/version_api.h"

#include "tools/dev_service/dev_service.h"

namespace velto::dev {

namespace {

DevResponse reply(int status, const Json &body)
{
    return DevResponse::json(status, QByteArray::fromStdString(dumpJson(body)));
}

// Scheme, host and port all come from the request, so the links suit whichever listener took it.
// An empty server name becomes localhost.
QString ownBase(const DevRequest &request)
{
    const QString host = request.serverName.isEmpty() ? QStringLiteral("localhost") : request.serverName;
    return QStringLiteral("%1://%2:%3")
        .arg(request.tls ? QStringLiteral("https") : QStringLiteral("http"), host)
        .arg(request.port);
}

DevResponse version(DevService &service, const DevRequest &request)
{
    const auto &state = service.extension<VersionApiState>();
    // Wins over everything else, including the offer and the query.
    if (state.replyOverride)
        return reply(200, *state.replyOverride);
    const QString current = request.query.queryItemValue(QStringLiteral("current"), QUrl::FullyDecoded);
    Json body = Json::object();
    body["code"] = 200;
    body["platform"] = request.query.queryItemValue(QStringLiteral("platform"), QUrl::FullyDecoded).toStdString();
    body["current_version"] = current.toStdString();
    body["has_update"] = state.offer != VersionApiState::Offer::None;
    // Without an offer the client's own version is echoed as the latest, so the two can never
    // differ, whatever latestVersion holds.
    body["latest_version"] = (state.offer == VersionApiState::Offer::None ? current : state.latestVersion).toStdString();
    body["force_update"] = state.offer == VersionApiState::Offer::Forced;
    // A reply without an update ends here and carries no links, changelog or checksum.
    if (state.offer == VersionApiState::Offer::None)
        return reply(200, body);
    // Both default links share this name: version 1.2.0 gives /downloads/Velto-1.2.0.dmg and
    // /mirror/Velto-1.2.0.dmg.
    const QString file = QStringLiteral("Velto-%1.dmg").arg(state.latestVersion);
    body["download_url"] =
        state.downloadUrl.value_or(ownBase(request) + QStringLiteral("/downloads/") + file).toStdString();
    Json mirrors = Json::array();
    // The default stands in only for an unset list. A list that is set but empty is kept and gives
    // an empty array, which lets a test offer no mirrors.
    for (const QString &m : state.mirrorUrls.value_or(QStringList{ownBase(request) + QStringLiteral("/mirror/") + file}))
        mirrors.push_back(m.toStdString());
    body["mirror_urls"] = mirrors;
    body["changelog"] = state.changelog.toStdString();
    body["sha256"] = state.sha256.toStdString();
    return reply(200, body);
}

} // namespace

// Read once, at construction; a later change of the variable does not reach an existing state. An
// unset variable reads as empty text and gives None.
VersionApiState::VersionApiState()
    : offer(offerFromText(qEnvironmentVariable("VELTO_DEV_UPDATE")))
{
}

// Spaces around the word and its case do not matter, so " Force " means Forced. Text that is not
// recognised, "none" included, falls through to None.
VersionApiState::Offer VersionApiState::offerFromText(const QString &text)
{
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("update"))
        return Offer::Update;
    if (t == QLatin1String("force") || t == QLatin1String("forced"))
        return Offer::Forced;
    return Offer::None;
}

void registerVersionApi(DevService &service)
{
    service.route("GET", QStringLiteral("/api/v1/client/version"),
                  [&service](const DevRequest &request) { return version(service, request); });
    // The files the links name: a stand-in, so a click in the demo lands somewhere.
    for (const char *prefix : {"/downloads/", "/mirror/"}) {
        // Prefix routes, because the file name changes with the offered version.
        service.routePrefix("GET", QString::fromLatin1(prefix), [](const DevRequest &) {
            return DevResponse::text(200, "Velto development build: no installer is served here.\n");
        });
    }
}

} // namespace velto::dev
