/*
 * Builds a user's feedback report and posts it to the control plane. excerptForSubmission makes
 * the optional log text from the recorded errors; sendFeedback takes an excerpt with the category,
 * description and region, serialises them through feedbackBody and posts them with endpoint
 * failover. Unlike a background error report, a refusal reaches the caller, as a VeltoError whose
 * text comes from failureMessage.
 */
#include "app/control_plane/feedback_client.h"

#include "app/control_plane/account_identity.h"
#include "app/control_plane/control_plane_api.h"
#include "app/control_plane/control_plane_reply.h"
#include "app/control_plane/error_report_state.h"
#include "app/core/locale_controller.h"
#include "app/core/node_record.h"
#include "app/platform/velto_error.h"

namespace velto {

const QString FeedbackClient::kDefaultCategory = QStringLiteral("connect");

namespace {

#ifdef NDEBUG
constexpr bool kReleaseBuild = true;
#else
constexpr bool kReleaseBuild = false;
#endif

QString feedbackPath()
{
    return QStringLiteral("/api/v1/client/feedback");
}

// Built outside the coroutine: GCC 12 mis-handles by-copy lambda captures
// written inside a co_await expression.
ControlPlaneApi::EndpointRequest feedbackRequest(ControlPlaneApi api, QString bodyText, QString language,
                                                 QString ticket)
{
    // Captures are copies, so one request can be repeated against several bases and doesn't depend
    // on the caller's variables.
    return [api, bodyText, language, ticket](QString base) {
        QMap<QString, QString> headers;
        headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
        headers.insert(QStringLiteral("Accept-Language"), language);
        // Without a ticket the header is left out altogether rather than sent blank.
        if (!ticket.isEmpty())
            headers.insert(QStringLiteral("X-Velto-Ticket"), ticket);
        return api.postJson(base + feedbackPath(), bodyText, headers, FeedbackClient::kFeedbackTimeout);
    };
}

// "HTTP <n>", or the service's "detail" when the body is an object holding one.
QString failureMessage(const ControlPlaneReply &reply)
{
    // Set first as the fallback: an unparsable body, a non-object, or a missing or null detail all
    // leave it standing, so a bare status 429 reads "HTTP 429".
    QString message = QStringLiteral("HTTP ") + QString::number(reply.status);
    try {
        const Json body = Json::parse(reply.text().toStdString());
        if (body.is_object()) {
            auto detail = body.find("detail");
            if (detail != body.end() && !detail->is_null())
                message = QString::fromStdString(jsonTextForm(*detail));
        }
    } catch (const std::exception &) {
        // Not UTF-8 or not JSON: the status is all there is to say.
    }
    return message;
}

} // namespace

const QList<FeedbackClient::Category> &FeedbackClient::categories()
{
    static const QList<Category> list = {
        {QStringLiteral("connect"), QStringLiteral("fb_cat_connect")},
        {QStringLiteral("routing"), QStringLiteral("fb_cat_routing")},
        {QStringLiteral("speed"), QStringLiteral("fb_cat_speed")},
        {QStringLiteral("payment"), QStringLiteral("fb_cat_payment")},
        {QStringLiteral("other"), QStringLiteral("fb_cat_other")},
    };
    return list;
}

Json FeedbackClient::feedbackBody(const QString &category, const QString &description, const QString &excerpt,
                                  const QString &regionCode)
{
    Json body = Json::object();
    body["category"] = sstr(category);
    body["platform"] = sstr(AccountIdentity::kPlatform);
    body["app_version"] = sstr(AccountIdentity::kAppVersion);
    body["region_code"] = sstr(regionCode);
    body["node_tag"] = "";
    body["description"] = sstr(description.trimmed());
    body["log_excerpt"] = sstr(excerpt);
    return body;
}

QString FeedbackClient::buildFeedbackLogExcerpt(const ErrorReportState &errors)
{
    QString text = QStringLiteral("last_err=") + errors.lastErrorCode + QStringLiteral(" @") + errors.lastErrorTime
        + QStringLiteral(" release=") + (kReleaseBuild ? QStringLiteral("true") : QStringLiteral("false"))
        + QLatin1Char('\n');
    const QStringList &lines = errors.feedbackLogLines;
    // Keeps the newest kExcerptLogLines entries. With fewer stored, the signed difference goes
    // below zero and the clamp starts the loop at 0.
    const qsizetype first = std::max<qsizetype>(0, lines.size() - kExcerptLogLines);
    // Each entry is redacted on its own, so the 160-character cut applies per entry and line
    // breaks inside one can't split it.
    for (qsizetype i = first; i < lines.size(); ++i)
        text += ErrorReportState::redactErrorText(lines.at(i)) + QLatin1Char('\n');
    return text.trimmed();
}

QString FeedbackClient::excerptForSubmission(const ErrorReportState &errors, bool attachLogs)
{
    if (!attachLogs)
        return {};
    const QString excerpt = buildFeedbackLogExcerpt(errors);
    // Cuts from the front: over the limit, the last_err heading goes first and the most recent
    // lines stay.
    return excerpt.size() > kMaxExcerptLength ? excerpt.right(kMaxExcerptLength) : excerpt;
}

QCoro::Task<> FeedbackClient::sendFeedback(const AccountIdentity &identity, ControlPlaneApi api, QString category,
                                           QString description, QString excerpt, QString regionCode)
{
    // Read once before the wait, so each endpoint tried gets the same ticket and body.
    const QString ticket = identity.sessionTicket();
    const QString bodyText =
        QString::fromStdString(dumpJson(feedbackBody(category, description, excerpt, regionCode)));
    const ControlPlaneReply reply = co_await api.withEndpointFailover(
        feedbackRequest(api, bodyText, currentLanguage(), ticket), false);
    // Only 200 counts as success; even another 2xx status such as 204 is thrown as a failure.
    if (reply.status == 200)
        co_return;
    throw VeltoError(failureMessage(reply));
}

} // namespace velto
