/*
 * Answers the home state's service calls from one shared set of fields and keeps a log of them.
 * wire() fills a HomeStateServices with lambdas; calls that may wait hand the fakes by value to a
 * coroutine in the unnamed namespace. A gated call logs itself first, then waits at the gate, and
 * only then reads its answer, so a test can hold a run at a named point and change the fields
 * before letting it go on. Fields may change after wire(), but paidEntitlement must have a value
 * by then to count.
 */
#include "support/home_service_fakes.h"

#include "app/connection/candidate_ranker.h"
#include "app/connection/exit_modes.h"
#include "app/connection/home_state.h"
#include "app/platform/velto_error.h"

#include <QCoroTimer>

namespace velto::testing {

namespace {

using Fakes = std::shared_ptr<HomeServiceFakes>;

// Each call is a coroutine of its own that holds the fakes by value: a run
// the state leaves going keeps them alive past the test's frame.
QCoro::Task<> passGate(Fakes f, QString name)
{
    if (f->gate)
        co_await f->gate(std::move(name));
}

QCoro::Task<> loadEndpointList(Fakes f)
{
    f->calls << QStringLiteral("loadEndpointList");
    if (f->failEndpointList)
        throw VeltoError(QStringLiteral("store unreadable"));
    co_return;
}

QCoro::Task<NodeList> fetchNodes(Fakes f, QString region, QStringList exclude, bool freeOnly, int limit)
{
    // The log entry must not depend on the order the caller built the list in: region HK,
    // exclusions b and a, free only, limit 20 give "fetch:HK:a,b:1:20".
    exclude.sort();
    f->calls << QStringLiteral("fetch:%1:%2:%3:%4")
                    .arg(region, exclude.join(QLatin1Char(',')))
                    .arg(int(freeOnly))
                    .arg(limit);
    co_await passGate(f, QStringLiteral("fetch:") + region);
    if (f->fetchDelay.count() > 0)
        co_await QCoro::sleepFor(f->fetchDelay);
    if (!f->fetchError.isEmpty())
        throw VeltoError(f->fetchError);
    // A region entered with an empty list answers with no nodes; only a region without an entry
    // falls back to the common list.
    const auto it = f->regionNodes.find(region);
    co_return it == f->regionNodes.end() ? NodeList(f->fetched) : NodeList(it->second);
}

QCoro::Task<NodePool> probeNodes(Fakes f, NodePool pool)
{
    ++f->probeCalls;
    f->calls << QStringLiteral("probe:") + poolKeys(pool);
    co_await passGate(f, QStringLiteral("probe"));
    co_return f->probe(std::move(pool));
}

QCoro::Task<> mergeProbeResults(Fakes f, QString region, NodeList nodes)
{
    // Only the count is kept, as in "merge:HK:3": the nodes do not reach vaultCandidates, so later
    // healthCandidates calls answer as before.
    f->calls << QStringLiteral("merge:%1:%2").arg(region).arg(nodes.size());
    co_await passGate(f, QStringLiteral("merge:") + region);
}

QCoro::Task<bool> loadUseCustomPool(Fakes f)
{
    f->calls << QStringLiteral("loadUseCustomPool");
    co_await passGate(f, QStringLiteral("custom-switch"));
    // A set true or false wins, even over a value stored through setUseCustomPool() below; only an
    // unset field reads the store. As the field starts as false, a test of the stored switch must
    // reset it first.
    if (f->useCustomPool)
        co_return *f->useCustomPool;
    co_return co_await f->subscriptions.loadUseCustomPool();
}

QCoro::Task<> setUseCustomPool(Fakes f, bool value)
{
    co_await f->subscriptions.setUseCustomPool(value);
}

QCoro::Task<NodeList> loadCustomPoolNodes(Fakes f)
{
    f->calls << QStringLiteral("loadCustomPoolNodes");
    co_await passGate(f, QStringLiteral("custom-nodes"));
    co_return NodeList(f->customPool);
}

// Counted from the same fake pool, through the same gate and call record.
QCoro::Task<int> loadCustomPoolCount(Fakes f)
{
    const NodeList nodes = co_await loadCustomPoolNodes(f);
    co_return int(nodes.size());
}

// A call that only leaves its line in the log.
auto recorded(const Fakes &f, QString pattern)
{
    // The lambda is itself a coroutine, and its captures live in the closure, not in the
    // coroutine's frame. It may use f only because it never suspends before its end; a call that
    // waits needs a free function that takes the fakes by value.
    return [f, pattern](QString a, auto b) -> QCoro::Task<> {
        f->calls << pattern.arg(a).arg(b);
        co_return;
    };
}

} // namespace

// callsOf("fetch:") turns "fetch:HK::0:20" into "HK::0:20"; without the colon it would also take
// in "fetchRegions" as "Regions".
QStringList HomeServiceFakes::callsOf(const QString &prefix) const
{
    QStringList out;
    for (const QString &call : calls)
        if (call.startsWith(prefix))
            out << call.mid(prefix.size());
    return out;
}

HomeStateServices HomeServiceFakes::wire(std::shared_ptr<HomeServiceFakes> fakes)
{
    const Fakes &f = fakes;
    HomeStateServices s;
    // The fakes outlive the services: every call below keeps them.
    s.identity = &fakes->identity;
    s.loadEndpointList = [f] { return loadEndpointList(f); };
    s.loadIdentity = [f]() -> QCoro::Task<> {
        f->calls << QStringLiteral("loadIdentity");
        co_return;
    };
    s.identityUidHash = [f] { return f->uidHash; };
    s.verifyWithServer = [f](QString region) -> QCoro::Task<bool> {
        f->calls << QStringLiteral("verify:") + region;
        co_return true;
    };
    s.fetchNodes = [f](QString region, QStringList exclude, bool freeOnly, int limit) {
        return fetchNodes(f, std::move(region), std::move(exclude), freeOnly, limit);
    };
    s.fetchRegions = [f]() -> QCoro::Task<RegionCatalogue> {
        f->calls << QStringLiteral("fetchRegions");
        co_return RegionCatalogue{};
    };
    s.fetchRoutingPresets = [f]() -> QCoro::Task<RoutingRuleList> {
        f->calls << QStringLiteral("fetchRoutingPresets");
        co_return RoutingRuleList(f->presets);
    };
    s.sendHeartbeat = recorded(f, QStringLiteral("heartbeat:%1/%2"));
    s.reportNodeUnreachable = recorded(f, QStringLiteral("report:%1/%2"));
    s.reportConnectFailure = [f](QString, QString) {
        ++f->failureReports;
        f->calls << QStringLiteral("reportConnectFailure");
    };

    s.loadHealthVault = [f]() -> QCoro::Task<> {
        f->calls << QStringLiteral("loadHealthVault");
        co_return;
    };
    // Unlike fetchNodes, a region without an entry gives an empty list; the other two arguments
    // are ignored.
    s.healthCandidates = [f](QString region, QString, QSet<QString>) {
        const auto it = f->vaultCandidates.find(region);
        return it == f->vaultCandidates.end() ? NodeList{} : it->second;
    };
    s.mergeProbeResults = [f](QString region, NodeList nodes) {
        return mergeProbeResults(f, std::move(region), std::move(nodes));
    };
    s.recordNodeSuccess = recorded(f, QStringLiteral("success:%1/%2"));
    s.demoteNode = recorded(f, QStringLiteral("demote:%1/%2"));

    s.probeNodes = [f](NodePool pool, QSet<QString>) { return probeNodes(f, std::move(pool)); };
    s.groupNodesByCountry = [](NodeList nodes) { return CandidateRanker::groupNodesByCountry(nodes); };

    s.startTrafficSession = [f] {
        f->trafficSession = true;
        f->calls << QStringLiteral("sessionStart");
    };
    s.stopTrafficSession = [f] {
        f->trafficSession = false;
        f->calls << QStringLiteral("sessionStop");
    };
    s.subscribeTraffic = [](QObject *, std::function<void(const TrafficFigures &)>) {
        return QMetaObject::Connection();
    };

    // Wired only when set by now: unset leaves the identity's own figures.
    if (f->paidEntitlement) {
        // The tier is read at each call, so a test can switch from true to false midway and see
        // "vip" become "free".
        s.entitlement = [f] {
            AccountEntitlement account;
            account.tier = f->paidEntitlement.value_or(true) ? QStringLiteral("vip") : QStringLiteral("free");
            return account;
        };
    }

    s.loadUseCustomPool = [f] { return loadUseCustomPool(f); };
    s.setUseCustomPool = [f](bool value) { return setUseCustomPool(f, value); };
    s.loadCustomPoolNodes = [f] { return loadCustomPoolNodes(f); };
    s.loadCustomPoolCount = [f] { return loadCustomPoolCount(f); };
    return s;
}

NodeList numberedCustomNodes(int count)
{
    NodeList nodes;
    for (int i = 0; i < count; ++i)
        nodes.push_back(NodeRecord{{"server", "10.0.0." + std::to_string(i)}, {"server_port", 443}});
    return nodes;
}

QString poolKeys(const NodePool &pool)
{
    QStringList parts;
    for (const auto &[key, nodes] : pool) {
        QStringList servers;
        for (const auto &n : nodes)
            servers << QString::fromStdString(nodeText(n, "server"));
        parts << QString::fromStdString(key) + QStringLiteral("=") + servers.join(QLatin1Char(','));
    }
    return parts.join(QLatin1Char(' '));
}

} // namespace velto::testing
