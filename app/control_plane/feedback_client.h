#pragma once

#include "app/control_plane/control_plane_api.h"
#include "app/core/json.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <chrono>

namespace velto {

class AccountIdentity;
class ErrorReportState;

// The anonymous problem report of the settings page: its body, the sanitised
// summary that may go with it, and the request to the control plane.
class FeedbackClient {
public:
    FeedbackClient() = delete;

    static constexpr auto kFeedbackTimeout = std::chrono::seconds(10);
    // Shortest description sent, in UTF-16 code units after trimming.
    static constexpr int kMinDescriptionLength = 3;
    // What the description field accepts.
    static constexpr int kMaxDescriptionLength = 500;
    // Only the tail of a longer summary is sent.
    static constexpr int kMaxExcerptLength = 1800;
    // Log lines the summary takes, newest last.
    static constexpr int kExcerptLogLines = 10;
    static const QString kDefaultCategory;  // "connect"

    struct Category {
        QString value;     // sent as `category`
        QString labelKey;  // text key of its chip
    };
    // The categories in the order shown.
    static const QList<Category> &categories();

    // The request body, keys in the order the service reads them.
    static Json feedbackBody(const QString &category, const QString &description, const QString &excerpt,
                             const QString &regionCode);

    // Header line ("last_err=CODE @TIME release=true|false") followed by the
    // last log lines, each redacted; trimmed. Read from `errors`.
    static QString buildFeedbackLogExcerpt(const ErrorReportState &errors);
    // The summary as a submission sends it: empty when not attached, else the
    // excerpt cut to its last kMaxExcerptLength code units.
    static QString excerptForSubmission(const ErrorReportState &errors, bool attachLogs);

    // POST client/feedback over the endpoint list (no discovery), with the UI
    // language and, when the identity holds one, the session ticket. Completes on 200;
    // otherwise throws VeltoError with the service's "detail" or "HTTP <n>".
    // When every endpoint fails, that failure passes through unchanged.
    static QCoro::Task<> sendFeedback(const AccountIdentity &identity, ControlPlaneApi api, QString category,
                                      QString description, QString excerpt, QString regionCode);
};

} // namespace velto
