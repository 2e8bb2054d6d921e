#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <stdexcept>

namespace velto {

// A document the engine cannot run. The message is shown to whoever started
// the engine, so it names the offending tag or member.
class DocumentError : public std::runtime_error {
public:
    explicit DocumentError(const QString &message)
        : std::runtime_error(message.toStdString())
    {
    }
    QString message() const { return QString::fromStdString(what()); }
};

struct InboundSpec {
    QString tag;
    QString type;
    QString listen;
    quint16 port = 0;
};

struct OutboundSpec {
    QString tag;
    QString type; // lower case, as in the document
    // shadowsocks (and the address of the other proxy protocols, for logs)
    QString server;
    quint16 serverPort = 0;
    QString method;
    QString password;
    // selector and urltest
    QStringList members;
    QString defaultMember;
    QString testUrl;
    int intervalMs = 0;
    int toleranceMs = 0;

    bool isGroup() const { return type == "selector" || type == "urltest"; }
};

struct RouteRuleSpec {
    QString action = "route"; // "route", "reject" or "hijack-dns"
    QString outbound; // target tag of "route"
    QString description; // for /connections "rule"
    QStringList domains;
    QStringList domainSuffixes;
    QStringList domainKeywords;
    QStringList domainRegexes;
    QList<QPair<QHostAddress, int>> ipCidrs;
    bool ipIsPrivate = false;
    bool hasIpIsPrivate = false;
    QList<QPair<int, int>> ports; // inclusive ranges
    QStringList networks;
    QStringList protocols;
    QStringList inbounds;
    bool invert = false;
};

struct EngineDocument {
    QString logLevel = "info";
    bool logTimestamps = true;
    QList<InboundSpec> inbounds;
    QList<OutboundSpec> outbounds;
    QList<RouteRuleSpec> rules;
    QString finalTag;
    bool hasController = false;
    QString controllerHost;
    quint16 controllerPort = 0;
    QString secret;
    // Things the document asks for that this engine leaves out; logged at start.
    QStringList skipped;

    const OutboundSpec *outbound(const QString &tag) const;
};

// Reads and checks a configuration document. Throws DocumentError.
EngineDocument parseEngineDocument(const QByteArray &text);

// "3m", "30s", "1h30m", "500ms" -> milliseconds; -1 when not a duration.
qint64 parseGoDuration(const QString &text);

} // namespace velto
