#pragma once

#include "app/core/json.h"

#include <QList>
#include <QString>
#include <optional>

namespace velto::dev {

class DevService;

// POST /api/v1/client/feedback of the local control-plane service: accepts the
// anonymous problem reports and keeps them for tests. A ticket is optional
// (reports need no account) and is recorded as sent.
// Tests reach the state through service.extension<FeedbackApiState>().
struct FeedbackApiState {
    struct Report {
        Json body;
        QString language;  // Accept-Language as sent
        QString ticket;    // X-Velto-Ticket as sent, empty when absent
    };
    QList<Report> reports;

    // Tests: answer 400 with this "detail" instead of accepting.
    std::optional<QString> rejectWithDetail;
    // Tests: answer 400 with a body that is not JSON.
    bool rejectWithoutJson = false;
};

void registerFeedbackApi(DevService &service);

} // namespace velto::dev
