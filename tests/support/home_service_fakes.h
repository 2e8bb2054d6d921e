#pragma once

#include "app/connection/home_state_services.h"
#include "app/control_plane/account_identity.h"
#include "app/core/node_record.h"
#include "app/core/routing_rule.h"
#include "app/subscriptions/subscription_store.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace velto::testing {

// The home state's services (all but the engine) as tests fake them: every
// answer comes from the fields below, every call is written to `calls` in
// order. wire() hands the services over; they keep the fakes alive, so a
// call the state leaves running never writes into a finished test.
//
// What `calls` holds, one entry a call:
//   "loadEndpointList", "loadIdentity", "loadHealthVault", "verify:<region>",
//   "fetchRegions", "fetchRoutingPresets",
//   "fetch:<region>:<excluded, sorted, comma-separated>:<free only 0/1>:<limit>",
//   "probe:<key>=<server,...> ...", "merge:<region>:<count>",
//   "success:<region>/<key>", "demote:<region>/<key>", "report:<server>/<port>",
//   "heartbeat:<region>/<uid>", "reportConnectFailure",
//   "sessionStart", "sessionStop", "loadUseCustomPool", "loadCustomPoolNodes".
struct HomeServiceFakes {
    // ---- answers ----
    QString uidHash;
    bool failEndpointList = false;      // loadEndpointList throws
    RoutingRuleList presets;            // fetchRoutingPresets
    // fetchNodes(region): the region's list, else `fetched`.
    std::map<QString, NodeList> regionNodes;
    NodeList fetched;
    QString fetchError;                 // fetchNodes throws this when set
    std::chrono::milliseconds fetchDelay{0};
    // What a probe finds alive; all of it by default.
    std::function<NodePool(NodePool)> probe = [](NodePool pool) { return pool; };
    // The health vault's candidates by region.
    std::map<QString, NodeList> vaultCandidates;
    // The custom-pool switch; unset reads the stored switch as the
    // application does, from `subscriptions`. Setting it (the mode sheet)
    // always stores it there.
    std::optional<bool> useCustomPool = false;
    // The fakes' own store behind the stored switch.
    SubscriptionStore subscriptions;
    NodeList customPool;
    // The account's tier: paid ("vip") or free; unset leaves the identity's own.
    std::optional<bool> paidEntitlement;
    // The services' identity: never loaded by the fakes (loadIdentity and
    // the uid hash are the fields above), its figures are the account's
    // unless paidEntitlement is set.
    AccountIdentity identity;

    // ---- what happened ----
    QStringList calls;
    int probeCalls = 0;
    int failureReports = 0;
    bool trafficSession = false;       // started and not stopped since

    // Awaited first by the calls a run waits on (fetch, probe, merge, the
    // custom pool's two reads) with the names "fetch:<region>", "probe",
    // "merge:<region>", "custom-switch" and "custom-nodes"; none by default.
    std::function<QCoro::Task<>(QString name)> gate;

    // The calls that start with `prefix`, the prefix taken off.
    QStringList callsOf(const QString &prefix) const;
    int count(const QString &call) const { return int(calls.count(call)); }

    // The services wired to `fakes`.
    static HomeStateServices wire(std::shared_ptr<HomeServiceFakes> fakes);
};

// `count` custom nodes, 10.0.0.<i>:443.
NodeList numberedCustomNodes(int count);

// "<key>=<server,...>" for each pool key, space-separated.
QString poolKeys(const NodePool &pool);

} // namespace velto::testing
