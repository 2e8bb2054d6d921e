// Connect scenarios end to end on loopback: the real stand-in engine, the
// local control-plane service, shadowsocks servers, and the home state with
// its real services (no widgets). Holds the engine lock.
#include "app/connection/connect_flow.h"
#include "app/connection/connection_supervisor.h"
#include "app/connection/node_health_vault.h"
#include "app/core/text_table.h"
#include "app/engine/core_config_builder.h"
#include "app/engine/engine_service.h"
#include "app/platform/detached.h"
#include "app/platform/http_client.h"
#include "app/platform/preference_store.h"
#include "support/connection_fixture.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace velto;
using velto::testing::ConnectionFixture;
using velto::testing::controllerNow;
using velto::testing::runTask;
using velto::testing::spinEventLoop;
using velto::testing::waitUntil;
using Liveness = ConnectionFixture::Liveness;

namespace {

// The expected text comes from the same translation key and the supervisor's current mode label,
// so it follows whatever routing mode the test has set.
QString connectedText(HomeState &state)
{
    return velto::tr("status_connected_ok", {{"mode", state.supervisor().routingModeLabel()}});
}

// Returns the region keys in pool order. Callers that do not care about the order must sort the
// result first, as AutoTwoRegionsOneDeadNode does.
std::vector<std::string> poolKeys(const NodePool &pool)
{
    std::vector<std::string> keys;
    for (const auto &entry : pool)
        keys.push_back(entry.first);
    return keys;
}

// Keys come in the object's own iteration order, and expectConnected compares them element by
// element with poolKeys, so order counts there. Anything that is not an object, null included,
// gives an empty list.
std::vector<std::string> jsonKeys(const Json &object)
{
    std::vector<std::string> keys;
    if (object.is_object())
        for (auto it = object.begin(); it != object.end(); ++it)
            keys.push_back(it.key());
    return keys;
}

// Turns the node's endpoint key into a QString so that it can be compared with currentNodeKey and
// looked up in excludedNodeKeys.
QString keyOf(const NodeRecord &node)
{
    return QString::fromStdString(endpointKey(node));
}

// The engine's configuration as last written.
Json startedConfig(const EngineService &engine)
{
    QFile file(engine.configFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return Json();
    // The last argument turns parse exceptions off: malformed text comes back as a discarded
    // value, while a file that cannot be opened gives null above.
    return Json::parse(file.readAll().toStdString(), nullptr, false);
}

// Lets a test watch a detached task. Both arguments are taken by value, so they live in the
// coroutine frame, and the flag is shared because the task may still be running when the waiting
// code gives up. If the task throws, the flag stays false.
QCoro::Task<> markDone(QCoro::Task<> task, std::shared_ptr<bool> done)
{
    co_await std::move(task);
    *done = true;
}

// Fixture for the scenarios. A test sets up a catalogue and the home state, calls toggle, then
// checks one of two complete end states through expectConnected or expectFailedIdle before looking
// at its own details.
class ConnectFlowE2ETest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no scenario starts on a half-built
    // environment.
    void SetUp() override { ASSERT_TRUE(fx.setupError().isEmpty()) << fx.setupError().toStdString(); }
    // GoogleTest runs this even when SetUp failed, so shutdown also has to cope with a partly
    // prepared fixture.
    void TearDown() override { fx.shutdown(); }

    HomeState &state() { return fx.state(); }
    // Counts what the local service received, not what the client meant to send. Tests use zero to
    // prove that a path never asks for nodes.
    int nodeRequests() { return int(fx.service().service().requests(QStringLiteral("/api/v1/nodes")).size()); }

    // Call this once the run has finished: apart from the tunnel fetch it reads the state as it is
    // and does not wait. The checks are non-fatal, so a single run reports each field that
    // differs.
    void expectConnected()
    {
        EXPECT_EQ(state().statusText.text(), connectedText(state()));
        EXPECT_TRUE(state().tunnelVerified());
        EXPECT_FALSE(state().isConnecting());
        EXPECT_FALSE(state().isBusy());
        EXPECT_DOUBLE_EQ(state().connectProgress, 1.0);
        EXPECT_TRUE(fx.engine().isEngineRunning());
        EXPECT_EQ(fx.lastWebProxyState(), QStringLiteral("on"));
        // Traffic really flows through the mixed port and a node.
        const int hitsBefore = fx.web().hits(QStringLiteral("/hello"));
        EXPECT_EQ(fx.fetchThroughTunnel(), 200);
        // The 200 shows that an answer came back; the counter going up by exactly one shows that
        // this very request reached the web server.
        EXPECT_EQ(fx.web().hits(QStringLiteral("/hello")), hitsBefore + 1);
        // The pool of the verified attempt is kept for the next start.
        EXPECT_EQ(jsonKeys(fx.storedPool()), poolKeys(state().nodePool));
    }

    // The counterpart of expectConnected. A failed run has to undo its visible effects: engine
    // stopped, web proxy off, progress back at 0. It must also leave no heartbeat and no stored
    // pool, since an unverified pool must not be offered to the next start.
    void expectFailedIdle()
    {
        EXPECT_EQ(state().statusText.text(), velto::tr("connect_timeout_30s"));
        EXPECT_EQ(state().engineStatus, EngineState::Stopped);
        EXPECT_FALSE(state().tunnelVerified());
        EXPECT_FALSE(state().isConnecting());
        EXPECT_FALSE(state().isBusy());
        EXPECT_DOUBLE_EQ(state().connectProgress, 0.0);
        EXPECT_FALSE(fx.engine().isEngineRunning());
        EXPECT_EQ(fx.lastWebProxyState(), QStringLiteral("off"));
        EXPECT_TRUE(fx.heartbeatRegions().isEmpty());
        EXPECT_TRUE(fx.storedPool().is_null());
    }

    // GoogleTest builds a new fixture object for each test, so the engine, services and home state
    // held here are not carried over to the next one.
    ConnectionFixture fx;
};

// HK has one closed and one live node, JP one live node. The run must drop only the closed node
// and still offer both regions.
TEST_F(ConnectFlowE2ETest, AutoTwoRegionsOneDeadNode)
{
    const NodeList nodes = fx.setCatalogue({
        {"OR-HK-01", "HK", "community_shared", Liveness::Closed},
        {"OR-HK-02", "HK", "community_shared", Liveness::Live},
        {"OR-JP-01", "JP", "community_shared", Liveness::Live},
    });
    state().selectedRegions = {QStringLiteral("HK"), QStringLiteral("JP")};
    fx.toggle();

    expectConnected();
    EXPECT_FALSE(state().onFallback);
    // Either live node is a valid result, because which one is picked depends on the delays
    // measured in this run.
    EXPECT_TRUE(state().currentNodeKey == keyOf(nodes[1]) || state().currentNodeKey == keyOf(nodes[2]))
        << state().currentNodeKey.toStdString();
    EXPECT_TRUE(state().routeLabel.text().endsWith(QStringLiteral("ms"))) << state().routeLabel.text().toStdString();
    EXPECT_TRUE(state().excludedNodeKeys.contains(keyOf(nodes[0])));
    // Both regions made it into the pool; the dead node did not.
    auto keys = poolKeys(state().nodePool);
    // The order of the regions is not fixed by this scenario, so the keys are sorted before the
    // comparison.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"HK", "JP"}));
    for (const auto &entry : state().nodePool)
        for (const auto &node : entry.second)
            EXPECT_NE(keyOf(node), keyOf(nodes[0]));
    // The heartbeat may arrive after toggle has returned, so it is waited for. It has to name the
    // first region of the pool.
    ASSERT_TRUE(waitUntil([&] { return !fx.heartbeatRegions().isEmpty(); }));
    EXPECT_EQ(fx.heartbeatRegions().last().toStdString(), state().nodePool.front().first);
}

// One region's fetch never completes, yet the run must neither wait for it for ever nor lose the
// region: JP has to come from the vault while HK is fetched as usual.
TEST_F(ConnectFlowE2ETest, HangingRegionFetchFallsBackToTheVault)
{
    const NodeList nodes = fx.setCatalogue({
        {"OR-HK-01", "HK", "community_shared", Liveness::Live},
        {"OR-JP-01", "JP", "community_shared", Liveness::Live},
    });
    // JP is known to the vault from an earlier run; its fetch hangs now.
    NodeRecord known = nodes[1];
    // The vault takes probed nodes, so the record gets a measured delay of 3 ms before it is
    // merged. The merge has to finish before the toggle, or the run would find nothing stored for
    // JP.
    known["_probe_ms"] = 3;
    runTask(fx.vault().mergeProbeResults("JP", {known}));
    fx.catalogue().hangingRegions = {QStringLiteral("JP")};
    state().selectedRegions = {QStringLiteral("JP"), QStringLiteral("HK")};

    fx.toggle();

    expectConnected();
    // Points into the live pool, so it is valid only while nodePool stays unchanged.
    NodeList *jp = nullptr;
    for (auto &entry : state().nodePool)
        if (entry.first == "JP")
            jp = &entry.second;
    ASSERT_NE(jp, nullptr);
    // Exactly one node: the stored copy must be present, and no duplicate of it.
    ASSERT_EQ(jp->size(), 1u);
    EXPECT_EQ(keyOf(jp->front()), keyOf(nodes[1]));
}

TEST_F(ConnectFlowE2ETest, EveryNodeDeadEndsIdleWithTheTimeoutText)
{
    // The checks go to the local check server by name through the mixed
    // port; only a check that really crosses a node can pass. Were they sent
    // around the tunnel, this run would end "connected".
    fx.setCatalogue({
        {"OR-HK-free-01", "HK", "free_scraped", Liveness::Broken},
        {"OR-JP-free-01", "JP", "free_scraped", Liveness::Broken},
        {"OR-US-free-01", "US", "free_scraped", Liveness::Closed},
    });
    // In free-only mode all three nodes pass the filter, so the failure comes from the nodes
    // themselves and not from an empty selection.
    state().exitMode = exit_mode::kFreeOnly;
    fx.toggle();

    expectFailedIdle();
    // Two attempts, the second with a fresh batch of the free pool.
    EXPECT_GE(nodeRequests(), 2);
    // Zero stands for no HTTP answer at all. With the engine stopped nothing may serve the mixed
    // port any more.
    EXPECT_EQ(fx.fetchThroughTunnel(), 0);
}

// Both ordinary nodes fail and only the entry marked as a backup is live. The connection has to
// succeed through the backup group, and the state has to say so.
TEST_F(ConnectFlowE2ETest, FreePoolMovesToTheLiveBackupNode)
{
    const NodeList nodes = fx.setCatalogue({
        {"OR-HK-free-01", "HK", "free_scraped", Liveness::Broken},
        {"OR-JP-free-01", "JP", "free_scraped", Liveness::Broken},
        {"FB-HK-01", "HK", "free_scraped", Liveness::Live, "standard", true},
    });
    state().exitMode = exit_mode::kFreeOnly;
    fx.toggle();

    expectConnected();
    EXPECT_TRUE(state().onFallback);
    // Asks the running engine itself, so a state that merely claims the fallback without moving
    // the selector would fail here.
    EXPECT_EQ(controllerNow(fx.engine(), QStringLiteral("outbound-auto")), QStringLiteral("outbound-fallback"));
    EXPECT_EQ(state().currentNodeKey, keyOf(nodes[2]));
    const QString backupLabel = state().supervisor().connectedNodeLabel(QStringLiteral("HK"), nodes[2]);
    EXPECT_TRUE(state().routeLabel.text().startsWith(backupLabel + QStringLiteral(" · "))) << state().routeLabel.text().toStdString();
    // The backup node is kept in its own list, with its single entry being the one from the
    // catalogue.
    ASSERT_EQ(state().fallbackNodes.size(), 1u);
    EXPECT_EQ(keyOf(state().fallbackNodes.front()), keyOf(nodes[2]));
}

TEST_F(ConnectFlowE2ETest, DisconnectDuringTheAttemptsStopsTheRun)
{
    fx.setCatalogue({{"OR-HK-01", "HK", "community_shared", Liveness::Live}});
    auto done = std::make_shared<bool>(false);
    // Runs detached so that the test can act while the connect attempt is suspended. Awaiting it
    // here would leave no moment for a disconnect in the middle.
    runDetached(markDone(state().connectFlow().toggleConnection(), done), "TEST");
    // Waiting for Started places the disconnect after the engine launch, where there is a process
    // and a run to take down.
    ASSERT_TRUE(waitUntil([&] { return state().engineStatus == EngineState::Started; }, std::chrono::seconds(10)));

    fx.toggle();  // the disconnect
    const QString statusAfterDisconnect = state().statusText.text();
    // Taken after the disconnect on purpose. Beginning a run makes earlier guards stale, so if the
    // interrupted attempt started a retry, this guard would no longer be current.
    const ScopeGuard disconnected = state().runGuard();
    ASSERT_TRUE(waitUntil([&] { return *done; }, std::chrono::seconds(10)));
    // The first task is done by now. The extra 100 ms lets late callbacks run, so one that
    // overwrites the status or starts the engine again is caught below.
    spinEventLoop(std::chrono::milliseconds(100));

    // No run began after the disconnect.
    EXPECT_TRUE(disconnected.isCurrent());
    EXPECT_EQ(state().statusText.text(), statusAfterDisconnect);
    EXPECT_FALSE(state().isBusy());
    EXPECT_FALSE(state().isConnecting());
    EXPECT_FALSE(state().tunnelVerified());
    EXPECT_TRUE(state().routeLabel.text().isEmpty());
    EXPECT_FALSE(fx.engine().isEngineRunning());
    EXPECT_EQ(fx.lastWebProxyState(), QStringLiteral("off"));
    EXPECT_TRUE(fx.heartbeatRegions().isEmpty());
    EXPECT_TRUE(fx.storedPool().is_null());
}

// Direct mode needs no nodes, so the flow must skip the entitlement check, the node request and
// the verification, and still give a working port.
TEST_F(ConnectFlowE2ETest, DirectModeStartsWithoutPoolOrVerification)
{
    fx.setCatalogue({{"OR-HK-01", "HK", "community_shared", Liveness::Live}});
    state().routingMode = routing_mode::kDirect;
    fx.removeEntitlement();  // direct mode needs none
    fx.toggle();

    EXPECT_TRUE(fx.engine().isEngineRunning());
    EXPECT_FALSE(state().isBusy());
    EXPECT_EQ(nodeRequests(), 0);
    EXPECT_TRUE(fx.hooks().vipDialogs.isEmpty());
    // Reads the written file to prove that the engine got no proxy outbound: the tags must be
    // exactly these three, in this order.
    const Json config = startedConfig(fx.engine());
    std::vector<std::string> outbounds;
    for (const auto &outbound : config.value("outbounds", Json::array()))
        outbounds.push_back(nodeText(outbound, "tag"));
    EXPECT_EQ(outbounds, (std::vector<std::string>{"direct", "block", "dns-out"}));
    // Not verified by the flow: nothing but the engine's own status reaction
    // sets the connected state.
    EXPECT_TRUE(state().routeLabel.text().isEmpty());
    EXPECT_TRUE(state().currentNodeKey.isEmpty());
    EXPECT_EQ(fx.fetchThroughTunnel(), 200);
}

TEST_F(ConnectFlowE2ETest, ResidentialWithoutEntitlementOnlyOpensTheDialog)
{
    fx.setCatalogue({{"OR-HK-01", "HK", "community_shared", Liveness::Live, "residential"}});
    state().exitMode = exit_mode::kResidentialOnly;
    fx.removeEntitlement();
    // The guard is taken before the toggle. It stays current only if the refused connect never
    // begins a run.
    const ScopeGuard before = state().runGuard();
    fx.toggle();

    EXPECT_EQ(fx.hooks().vipDialogs, QList<bool>{true});
    EXPECT_TRUE(before.isCurrent());
    EXPECT_FALSE(state().isBusy());
    EXPECT_FALSE(state().isConnecting());
    // The residential choice is kept, unlike in auto mode, where missing entitlement moves the
    // user to the free pool.
    EXPECT_EQ(state().exitMode, exit_mode::kResidentialOnly);
    EXPECT_EQ(nodeRequests(), 0);
    EXPECT_FALSE(fx.engine().isEngineRunning());
    // networksetup is the macOS tool for changing proxy settings. No call means the system
    // settings were left alone.
    EXPECT_TRUE(fx.commands().calls(QStringLiteral("networksetup")).isEmpty());
}

// Without entitlement the paid node must not be used although it is live. The run switches to
// free-only, saves that choice and connects.
TEST_F(ConnectFlowE2ETest, AutoWithoutEntitlementGoesOnInTheFreePool)
{
    fx.setCatalogue({
        {"OR-HK-01", "HK", "community_shared", Liveness::Live},
        {"OR-HK-free-01", "HK", "free_scraped", Liveness::Live},
    });
    state().exitMode = exit_mode::kAuto;
    fx.removeEntitlement();
    fx.toggle();

    EXPECT_EQ(state().exitMode, exit_mode::kFreeOnly);
    EXPECT_EQ(PreferenceStore::instance().getString(settings_key::kExitMode), exit_mode::kFreeOnly);
    EXPECT_EQ(PreferenceStore::instance().getBool(settings_key::kFreePoolOnly), true);
    // The dialog is not tied to the end of the toggle, so it is waited for. Its value is false
    // here, against true when the residential mode is refused.
    EXPECT_TRUE(waitUntil([&] { return !fx.hooks().vipDialogs.isEmpty(); }));
    EXPECT_EQ(fx.hooks().vipDialogs, QList<bool>{false});
    expectConnected();
    // Every node request is checked, because a single one sent before the mode change would
    // already ask for the paid pool.
    for (const auto &request : fx.service().service().requests(QStringLiteral("/api/v1/nodes")))
        EXPECT_EQ(request.query.queryItemValue(QStringLiteral("free_only")), QStringLiteral("true"));
}

// Stores 60 closed custom nodes. None answers the probe, so the flow has no ranking and must take
// the first 50 in list order, start the engine with them and then fail the verification.
TEST_F(ConnectFlowE2ETest, CustomPoolNoneAnsweringStartsTheFirstFiftyUnprobed)
{
    Json group = Json::object();
    group["id"] = "manual_nodes_bucket";
    group["name"] = "Mine";
    group["enabled"] = true;
    Json list = Json::array();
    QStringList keys;
    for (int i = 0; i < 60; ++i) {
        NodeRecord node = fx.customNode(QStringLiteral("mine-%1").arg(i), Liveness::Closed);
        node["source_type"] = "custom_local";
        // Collected in list order, so keys[0] to keys[49] are the expected outbounds and keys[50]
        // to keys[59] must be left out.
        keys.append(keyOf(node));
        list.push_back(node);
    }
    group["nodes"] = list;
    PreferenceStore::instance().setString(QStringLiteral("velto_custom_subscriptions_v1"),
                                          QString::fromStdString(dumpJson(Json::array({group}))));
    PreferenceStore::instance().setBool(QStringLiteral("velto_use_custom_pool_v1"), true);
    fx.removeEntitlement();  // a custom pool needs none
    // The document as handed to the engine (its file goes with the stop).
    auto lastDocument = std::make_shared<QString>();
    // Keeps the real start function and wraps it, so the engine still runs while the test sees the
    // document.
    auto start = state().services().engineCalls.start;
    state().services().engineCalls.start = [start, lastDocument](QString config, int port, EngineSession session,
                                                                 ScopeGuard guard, std::shared_ptr<CancelToken> cancel) {
        *lastDocument = config;
        return start(std::move(config), port, std::move(session), std::move(guard), std::move(cancel));
    };

    fx.toggle();

    EXPECT_TRUE(state().connectedOnCustomPool);
    EXPECT_EQ(nodeRequests(), 0);
    // The engine was started with the first 50, though none answered the probe.
    std::vector<std::string> started;
    const Json document = Json::parse(lastDocument->toStdString(), nullptr, false);
    ASSERT_TRUE(document.is_object());
    for (const auto &outbound : document.value("outbounds", Json::array()))
        if (nodeText(outbound, "tag").rfind("custom_CUSTOM_node_", 0) == 0)
            started.push_back(nodeText(outbound, "server") + ":" + jsonTextForm(outbound["server_port"]));
    ASSERT_EQ(started.size(), 50u);
    // Compares position by position, which proves both the choice and the order of the nodes.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(QString::fromStdString(started[size_t(i)]), keys[i]);
    ASSERT_EQ(poolKeys(state().nodePool), std::vector<std::string>{"CUSTOM"});
    EXPECT_EQ(state().nodePool.front().second.size(), 50u);
    // The failed run still leaves the 50 nodes in nodePool; what must stay empty is the stored
    // pool.
    expectFailedIdle();
}

} // namespace
