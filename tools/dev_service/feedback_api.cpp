/*
 * Answers posted problem reports: the test switches are consulted first, then the body is checked
 * field by field, and a report that passes is appended to the state kept in the service. Refusals
 * carry their reason in "detail", except for the switch that answers plain text. The state is
 * looked up on every request, so a switch set by a test applies from the next post on.
 */
#include "tools/dev_service/feedback_api.h"

#include "tools/dev_service/dev_service.h"

#include <QSet>

namespace velto::dev {

namespace {

DevResponse reply(int status, const Json &body)
{
    return DevResponse::json(status, QByteArray::fromStdString(dumpJson(body)));
}

DevResponse refusal(const QString &detail)
{
    Json body = Json::object();
    body["detail"] = sstr(detail);
    return reply(400, body);
}

bool isText(const Json &body, const char *key)
{
    auto it = body.find(key);
    return it != body.end() && it->is_string();
}

DevResponse receive(FeedbackApiState &state, const DevRequest &request)
{
    // When both switches are set, the plain-text one wins.
    if (state.rejectWithoutJson)
        return DevResponse::text(400, "Bad Request");
    if (state.rejectWithDetail)
        return refusal(*state.rejectWithDetail);

    // With exceptions turned off, a syntax error gives a discarded value, which the next check
    // turns into a 400 instead of a throw out of the handler.
    Json body = Json::parse(request.body.toStdString(), nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return refusal(QStringLiteral("a JSON object is required"));
    for (const char *key : {"category", "platform", "app_version", "region_code", "node_tag", "description",
                            "log_excerpt"})
        if (!isText(body, key))
            return refusal(QStringLiteral("%1 must be a text").arg(QString::fromUtf8(key)));
    static const QSet<QString> categories = {QStringLiteral("connect"), QStringLiteral("routing"),
                                             QStringLiteral("speed"), QStringLiteral("payment"),
                                             QStringLiteral("other")};
    if (!categories.contains(QString::fromStdString(body["category"].get<std::string>())))
        return refusal(QStringLiteral("unknown category"));
    // Trimming comes before counting, so " ab " counts as 2 and is refused while "abc" passes. The
    // report itself keeps the text untrimmed.
    if (QString::fromStdString(body["description"].get<std::string>()).trimmed().size() < 3)
        return refusal(QStringLiteral("description is too short"));

    state.reports.append({body, QString::fromUtf8(request.header("accept-language")),
                          QString::fromUtf8(request.header("x-velto-ticket"))});
    return reply(200, Json{{"code", 200}, {"message", "ok"}});
}

} // namespace

void registerFeedbackApi(DevService &service)
{
    auto *svc = &service;
    service.route("POST", QStringLiteral("/api/v1/client/feedback"),
                  [svc](const DevRequest &r) { return receive(svc->extension<FeedbackApiState>(), r); });
}

} // namespace velto::dev
