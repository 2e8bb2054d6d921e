/*
 * Decides where a connection goes, builds the stream for it, and keeps delay history and traffic
 * totals. A Destination passes through route to a tag, resolve follows that tag through the groups
 * to a node, and createStream makes the node's stream. These steps meet in m_now, the current
 * member of each group: select and the URL tests write it and resolve reads it, so a change
 * affects later lookups and leaves existing streams alone. Delay tests run asynchronously through
 * DelayProbe and report back to record and, for groups, pickUrlTestMember.
 */
#include "tools/vt_engine/engine_core.h"

#include "tools/vt_engine/direct_stream.h"
#include "tools/vt_engine/engine_log.h"
#include "tools/vt_engine/refused_stream.h"
#include "tools/vt_engine/shadowsocks_cipher.h"
#include "tools/vt_engine/shadowsocks_stream.h"

#include <QPointer>
#include <QRegularExpression>
#include <chrono>

namespace velto {

namespace {
constexpr auto kUrlTestTimeout = std::chrono::seconds(5);
constexpr int kHistoryLength = 10;
} // namespace

bool isPrivateAddress(const QHostAddress &address)
{
    static const QList<QPair<QHostAddress, int>> ranges = [] {
        QList<QPair<QHostAddress, int>> list;
        for (const char *net : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                 "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "255.255.255.255/32", "::/128", "::1/128",
                 "fc00::/7", "fe80::/10", "ff00::/8"})
            list << QHostAddress::parseSubnet(QString::fromLatin1(net));
        return list;
    }();
    QHostAddress a = address;
    bool mapped = false;
    const quint32 v4 = a.toIPv4Address(&mapped);
    if (mapped)
        a = QHostAddress(v4);
    for (const auto &range : ranges)
        if (a.isInSubnet(range))
            return true;
    return false;
}

EngineCore::EngineCore(EngineDocument document, QObject *parent)
    : QObject(parent)
    , m_doc(std::move(document))
{
    for (const OutboundSpec &def : m_doc.outbounds) {
        if (!def.isGroup())
            continue;
        // A group without a default starts on its first member, so such a group must have at least
        // one.
        m_now[def.tag] = def.defaultMember.isEmpty() ? def.members.first() : def.defaultMember;
    }
}

bool EngineCore::matches(const RouteRuleSpec &rule, const Destination &dest) const
{
    const QString host = dest.host.toLower();
    QHostAddress ip;
    // An address literal never satisfies a domain condition, and a host name never satisfies an
    // address condition, since no lookup is made here.
    const bool isIp = ip.setAddress(host);
    bool all = true;

    if (!rule.domains.isEmpty() || !rule.domainSuffixes.isEmpty() || !rule.domainKeywords.isEmpty() ||
        !rule.domainRegexes.isEmpty()) {
        bool hit = false;
        if (!isIp) {
            for (const QString &d : rule.domains)
                hit = hit || host == d.toLower();
            for (const QString &s : rule.domainSuffixes) {
                const QString suffix = s.toLower();
                if (suffix.startsWith('.'))
                    hit = hit || host.endsWith(suffix);
                else
                    hit = hit || host == suffix || host.endsWith('.' + suffix);
            }
            for (const QString &k : rule.domainKeywords)
                hit = hit || host.contains(k.toLower());
            for (const QString &re : rule.domainRegexes)
                hit = hit || QRegularExpression(re).match(host).hasMatch();
        }
        all = all && hit;
    }
    // A rule that sets ipIsPrivate to false adds no condition by it.
    if (!rule.ipCidrs.isEmpty() || (rule.hasIpIsPrivate && rule.ipIsPrivate)) {
        bool hit = false;
        if (isIp) {
            for (const auto &cidr : rule.ipCidrs)
                hit = hit || ip.isInSubnet(cidr);
            if (rule.ipIsPrivate)
                hit = hit || isPrivateAddress(ip);
        }
        all = all && hit;
    }
    if (!rule.ports.isEmpty()) {
        bool hit = false;
        for (const auto &range : rule.ports)
            hit = hit || (dest.port >= range.first && dest.port <= range.second);
        all = all && hit;
    }
    if (!rule.networks.isEmpty())
        all = all && rule.networks.contains(dest.network);
    if (!rule.protocols.isEmpty()) {
        // Only DNS is recognised, by its port; nothing is sniffed.
        all = all && dest.port == 53 && rule.protocols.contains("dns");
    }
    if (!rule.inbounds.isEmpty())
        all = all && rule.inbounds.contains(dest.inbound);
    // Inversion applies to the combined verdict, not to each condition.
    return rule.invert ? !all : all;
}

// The first matching rule decides, so the order of rules in the document matters. Without a match
// the final tag is used and reported under the rule name "final".
RouteDecision EngineCore::route(const Destination &destination) const
{
    for (const RouteRuleSpec &rule : m_doc.rules) {
        if (!matches(rule, destination))
            continue;
        RouteDecision decision;
        decision.rule = rule.description;
        if (rule.action == "reject")
            decision.reject = true;
        else if (rule.action == "hijack-dns") {
            // DNS over TCP is passed through to the server the client asked.
            decision.tag = m_doc.finalTag;
            // The first dns or direct outbound in document order is taken; the final tag stays
            // when there is none.
            for (const OutboundSpec &def : m_doc.outbounds)
                if (def.type == "dns" || def.type == "direct") {
                    decision.tag = def.tag;
                    break;
                }
        } else {
            decision.tag = rule.outbound;
        }
        return decision;
    }
    return {m_doc.finalTag, "final", false};
}

// Returns the path from the given tag down to the node, for example "auto", "node-a". The last
// entry is the one to pass to createStream; an unknown tag simply ends the path there.
QStringList EngineCore::resolve(const QString &tag) const
{
    QStringList chain{tag};
    QString current = tag;
    // The bound ends the walk when groups refer to each other in a circle. The last entry is then
    // still a group, which createStream answers with a refused stream.
    for (int guard = 0; guard < 32; ++guard) {
        const OutboundSpec *def = m_doc.outbound(current);
        if (!def || !def->isGroup())
            break;
        current = m_now.value(current);
        chain << current;
    }
    return chain;
}

// A node that cannot be dialled yields a RefusedStream carrying the reason rather than null, so
// callers need no separate error path. The caller takes charge of the returned stream, as
// DelayProbe does by becoming its parent.
OutboundStream *EngineCore::createStream(const QString &nodeTag) const
{
    const OutboundSpec *def = m_doc.outbound(nodeTag);
    if (!def)
        return new RefusedStream(QString("outbound \"%1\" does not exist").arg(nodeTag));
    if (def->type == "direct" || def->type == "dns")
        return new DirectStream();
    if (def->type == "block")
        return new RefusedStream("blocked by the \"block\" outbound");
    if (def->type == "shadowsocks") {
        if (ShadowsocksCipher::supports(def->method))
            return new ShadowsocksStream(def->server, def->serverPort, def->method, def->password);
        const QString reason = QString("outbound \"%1\": shadowsocks method \"%2\" is not supported by this engine")
                                   .arg(def->tag, def->method);
        logWarn("outbound", reason);
        return new RefusedStream(reason);
    }
    const QString reason =
        QString("outbound \"%1\": cannot dial protocol \"%2\" (%3:%4); this engine speaks direct and shadowsocks only")
            .arg(def->tag, def->type, def->server)
            .arg(def->serverPort);
    logWarn("outbound", reason);
    return new RefusedStream(reason);
}

// On failure the reason is written through error without a null check, so callers must pass a
// valid pointer; on success it is left untouched.
bool EngineCore::select(const QString &selector, const QString &member, QString *error)
{
    const OutboundSpec *def = m_doc.outbound(selector);
    if (!def) {
        *error = "Resource not found";
        return false;
    }
    if (def->type != "selector") {
        *error = "Must be a Selector";
        return false;
    }
    if (!def->members.contains(member)) {
        *error = QString("Selector update error: not found");
        return false;
    }
    if (m_now.value(selector) != member)
        logInfo("selector", QString("\"%1\" now routes through \"%2\"").arg(selector, member));
    m_now[selector] = member;
    return true;
}

void EngineCore::record(const QString &tag, int delay)
{
    // As the real engine: a failed test leaves no entry, and forgets the
    // earlier ones, so a reader never takes a stale delay for a live node.
    if (delay <= 0) {
        m_history.remove(tag);
        return;
    }
    auto &list = m_history[tag];
    list << DelayRecord{QDateTime::currentDateTimeUtc(), delay};
    // An eleventh success pushes out the oldest entry, so the last ten remain in order of time.
    while (list.size() > kHistoryLength)
        list.removeFirst();
}

// A group is tested through the node it resolves to at the start, but the result is recorded under
// the tag that was asked for, not under the node's.
void EngineCore::testOutbound(const QString &tag, const QUrl &url, int timeoutMs, DelayCallback callback)
{
    const QStringList chain = resolve(tag);
    QPointer<EngineCore> self(this);
    DelayProbe::run(
        createStream(chain.last()), url, timeoutMs,
        [self, tag, chain, callback](const DelayProbe::Result &result) {
            if (!self)
                return;
            // Failures and time-outs arrive with a delay of 0, which makes record forget this
            // tag's history.
            self->record(tag, result.delayMs);
            if (result.delayMs > 0)
                logDebug("delay", QString("%1: %2 ms").arg(chain.join(" -> ")).arg(result.delayMs));
            else
                logInfo("delay", QString("%1: failed: %2").arg(chain.join(" -> "), result.error));
            if (callback)
                callback(result);
        },
        this);
}

// Tests all members side by side and calls back once the last has answered. The list holds
// successes only, in member order rather than by speed: with replies of 120 ms, a failure and 80
// ms, it holds 120 and then 80.
void EngineCore::testGroup(const QString &group, const QUrl &url, int timeoutMs, GroupCallback callback)
{
    const OutboundSpec *def = m_doc.outbound(group);
    if (!def || !def->isGroup()) {
        if (callback)
            callback({});
        return;
    }
    struct Pending {
        QStringList members;
        QHash<QString, int> delays;
        int left = 0;
    };
    // Shared by the callbacks of all members and freed with the last of them. The counter is set
    // in full before the first test starts, so an early answer cannot bring it to zero while
    // others are still to be started.
    auto pending = std::make_shared<Pending>();
    pending->members = def->members;
    pending->left = int(def->members.size());
    QPointer<EngineCore> self(this);
    const QString groupTag = group;
    for (const QString &member : def->members) {
        testOutbound(member, url, timeoutMs, [self, pending, member, groupTag, callback](const DelayProbe::Result &r) {
            if (!self)
                return;
            // Each success may move the group at once, so a member that hangs
            // until the time-out does not hold the choice back.
            if (r.delayMs > 0) {
                pending->delays[member] = r.delayMs;
                // Has no effect on a selector, whose member changes through select alone.
                self->pickUrlTestMember(groupTag, pending->delays);
            }
            if (--pending->left > 0)
                return;
            QList<QPair<QString, int>> ordered;
            for (const QString &m : pending->members)
                if (pending->delays.contains(m))
                    ordered << qMakePair(m, pending->delays.value(m));
            if (callback)
                callback(ordered);
        });
    }
}

// Works on the delays known so far in the round. On equal delays the member listed first wins,
// because a later one must be strictly faster.
void EngineCore::pickUrlTestMember(const QString &group, const QHash<QString, int> &delays)
{
    const OutboundSpec *def = m_doc.outbound(group);
    if (!def || def->type != "urltest" || delays.isEmpty())
        return;
    QString best;
    int bestDelay = 0;
    for (const QString &m : def->members) {
        if (!delays.contains(m))
            continue;
        if (best.isEmpty() || delays.value(m) < bestDelay) {
            best = m;
            bestDelay = delays.value(m);
        }
    }
    // With a best of 100 ms and a tolerance of 50, a current member at 140 ms stays and one at 160
    // ms is replaced. A current member without a result yet in this round gets no such protection,
    // so the first success takes its place.
    const QString current = m_now.value(group);
    // The current member stays while it is within the tolerance of the best,
    // so equal nodes do not make the group flap.
    if (delays.contains(current) && delays.value(current) <= bestDelay + def->toleranceMs)
        return;
    logInfo("urltest", QString("\"%1\" now uses \"%2\" (%3 ms)").arg(group, best).arg(bestDelay));
    m_now[group] = best;
}

// m_testing keeps rounds of one group from overlapping when its interval is shorter than a round;
// a timer tick during a running round is skipped.
void EngineCore::runUrlTest(const QString &group)
{
    const OutboundSpec *def = m_doc.outbound(group);
    if (!def || def->type != "urltest" || m_testing.contains(group))
        return;
    m_testing.insert(group);
    QPointer<EngineCore> self(this);
    testGroup(group, QUrl(def->testUrl), int(std::chrono::milliseconds(kUrlTestTimeout).count()),
        [self, group](const QList<QPair<QString, int>> &) {
            if (self)
                self->m_testing.remove(group);
        });
}

// Each urltest group is tested at once and then at its own interval. Every call adds a new set of
// timers, so one call per engine is enough.
void EngineCore::startUrlTests()
{
    for (const OutboundSpec &def : m_doc.outbounds) {
        if (def.type != "urltest")
            continue;
        auto timer = std::make_unique<QTimer>();
        const QString tag = def.tag;
        connect(timer.get(), &QTimer::timeout, this, [this, tag] { runUrlTest(tag); });
        timer->start(def.intervalMs);
        m_timers.push_back(std::move(timer));
        runUrlTest(tag);
    }
}

// The list holds plain pointers that the totals read later, so a connection must be untracked
// before it is destroyed.
void EngineCore::track(TrackedConnection *connection)
{
    m_connections << connection;
}

void EngineCore::untrack(TrackedConnection *connection)
{
    // The counts move to the closed sums only if the entry was still listed, so a second call adds
    // nothing. With 500 bytes closed and 200 on this connection, the total is 700 before and
    // after.
    if (m_connections.removeOne(connection)) {
        m_closedUpload += connection->upload;
        m_closedDownload += connection->download;
    }
}

bool EngineCore::closeConnection(const QString &id)
{
    // close() may untrack the connection and change the list under the loop, so the method returns
    // right after it. The result says that the id was found, even if no close handler is set.
    for (TrackedConnection *c : m_connections) {
        if (c->id == id) {
            if (c->close)
                c->close();
            return true;
        }
    }
    return false;
}

void EngineCore::closeAllConnections()
{
    // Iterates over a copy because close() may shrink the list, and looks each pointer up again so
    // that a connection removed by an earlier close is not touched.
    const auto copy = m_connections;
    for (TrackedConnection *c : copy)
        if (m_connections.contains(c) && c->close)
            c->close();
}

// Adds the live counters to the sum kept from untracked connections, so the total does not drop
// when a connection ends.
qint64 EngineCore::uploadTotal() const
{
    qint64 total = m_closedUpload;
    for (const TrackedConnection *c : m_connections)
        total += c->upload;
    return total;
}

qint64 EngineCore::downloadTotal() const
{
    qint64 total = m_closedDownload;
    for (const TrackedConnection *c : m_connections)
        total += c->download;
    return total;
}

} // namespace velto
