#pragma once

#include "tools/vt_engine/delay_probe.h"
#include "tools/vt_engine/engine_document.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

namespace velto {

class OutboundStream;

// Where an inbound connection wants to go.
struct Destination {
    QString host; // a host name or an IP literal
    quint16 port = 0;
    QString inbound;
    QString network = "tcp";
};

struct RouteDecision {
    QString tag; // the outbound the rule names (may be a group)
    QString rule; // for /connections: "final" or the matching rule's conditions
    bool reject = false;
};

// A relayed connection as the controller's /connections lists it.
struct TrackedConnection {
    QString id;
    qint64 upload = 0;
    qint64 download = 0;
    QStringList chains; // innermost outbound first, as the Clash API lists them
    QString rule;
    QString type; // "HTTP", "HTTPConnect" or "Socks5"
    QString sourceIp;
    quint16 sourcePort = 0;
    QString host;
    quint16 port = 0;
    QString inbound;
    QDateTime start;
    std::function<void()> close;
};

// The running engine: outbounds, group selections, routing, delay tests and
// the table of open connections. Everything runs on the event loop thread.
class EngineCore : public QObject {
    Q_OBJECT
public:
    struct DelayRecord {
        QDateTime time;
        int delay = 0; // ms; failed tests are not kept
    };
    using DelayCallback = std::function<void(const DelayProbe::Result &)>;
    using GroupCallback = std::function<void(const QList<QPair<QString, int>> &delays)>;

    explicit EngineCore(EngineDocument document, QObject *parent = nullptr);

    const EngineDocument &document() const { return m_doc; }

    RouteDecision route(const Destination &destination) const;
    // [tag, its selection, ..., the node that dials]
    QStringList resolve(const QString &tag) const;
    // A stream through the named non-group outbound; never null.
    OutboundStream *createStream(const QString &nodeTag) const;

    QString now(const QString &group) const { return m_now.value(group); }
    // Moves a selector; false with a Clash-style message otherwise.
    bool select(const QString &selector, const QString &member, QString *error);

    void testOutbound(const QString &tag, const QUrl &url, int timeoutMs, DelayCallback callback);
    // Tests every member of a group at once; a URL-test group then picks its
    // member. The callback gets the successful members in member order.
    void testGroup(const QString &group, const QUrl &url, int timeoutMs, GroupCallback callback);
    // Started at start-up and by each group's interval timer.
    void runUrlTest(const QString &group);
    void startUrlTests();
    QList<DelayRecord> history(const QString &tag) const { return m_history.value(tag); }

    void track(TrackedConnection *connection);
    void untrack(TrackedConnection *connection);
    const QList<TrackedConnection *> &connections() const { return m_connections; }
    bool closeConnection(const QString &id);
    void closeAllConnections();
    qint64 uploadTotal() const;
    qint64 downloadTotal() const;

private:
    bool matches(const RouteRuleSpec &rule, const Destination &destination) const;
    void record(const QString &tag, int delay);
    void pickUrlTestMember(const QString &group, const QHash<QString, int> &delays);

    EngineDocument m_doc;
    QHash<QString, QString> m_now;
    QHash<QString, QList<DelayRecord>> m_history;
    QSet<QString> m_testing;
    std::vector<std::unique_ptr<QTimer>> m_timers;
    QList<TrackedConnection *> m_connections;
    qint64 m_closedUpload = 0;
    qint64 m_closedDownload = 0;
    mutable QSet<QString> m_warnedUndialable;
};

bool isPrivateAddress(const QHostAddress &address);

} // namespace velto
