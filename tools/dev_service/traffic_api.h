#pragma once

#include <QList>
#include <QString>
#include <map>

namespace velto::dev {

class DevService;

// The usage side of the local control-plane service: signed traffic reports
// checked against the tickets the identity module issued, the deltas kept
// for tests, and the account figures reconciled from them. Tests reach it
// through service.extension<TrafficApiState>().
struct TrafficApiState {
    // One accepted report.
    struct Report {
        QString uidHash;
        QString sessionId;
        qint64 sharedBytes = 0;
        qint64 residentialBytes = 0;
        qint64 freeBytes = 0;
    };
    struct Totals {
        qint64 sharedBytes = 0;
        qint64 residentialBytes = 0;
        qint64 freeBytes = 0;
    };

    QList<Report> reports;
    // Accepted bytes per uid hash.
    std::map<QString, Totals> totals;
    // How many reports were refused (any status but 200), for tests.
    int refused = 0;

    // Sum of every accepted report of one session.
    Totals sessionTotals(const QString &sessionId) const;
};

// Registers POST /api/v1/client/traffic.
void registerTrafficApi(DevService &service);

} // namespace velto::dev
