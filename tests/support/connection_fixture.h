#pragma once

#include "app/shell/app_services.h"
#include "app/connection/home_state.h"
#include "app/core/node_record.h"
#include "support/dev_service_fixture.h"
#include "support/fake_command.h"
#include "support/local_http_server.h"
#include "support/ss_server_fixture.h"
#include "support/test_environment.h"
#include "tools/dev_service/catalogue_api.h"

#include <QList>
#include <QTcpServer>
#include <QTemporaryDir>
#include <memory>
#include <vector>

namespace velto::testing {

// The screen side as the connection logic sees it: every snack bar and
// dialog request is recorded; dialogs close at once.
class RecordingScreenHooks : public HomeScreenHooks {
public:
    struct Snack {
        QString text;
        SnackKind kind;
    };
    void showSnackBar(const QString &text, SnackKind kind) override { snacks.append({text, kind}); }
    QCoro::Task<> showVipDepletedDialog(bool residential) override
    {
        vipDialogs.append(residential);
        co_return;
    }

    QList<Snack> snacks;
    QList<bool> vipDialogs;
};

// Everything a connection needs, on loopback: the local control-plane
// service (addressed as 127.0.0.1, its check URLs by the name "localhost",
// which only the tunnel routes), one shadowsocks server per live node, the
// stand-in engine from the build tree, a recording fake `networksetup` on
// PATH, temporary preferences, services of its own (identity and health
// vault included), and a home state wired to them with a free mixed port.
//
// Its engine's controller listens on a port this fixture chose, so two
// suites (or a suite and the application) do not meet on the fixed one.
class ConnectionFixture {
public:
    // Live: a shadowsocks server. Closed: nothing listens (the probe fails).
    // Broken: a listener that accepts and hangs up at once, so the probe
    // finds it alive while no traffic passes.
    enum class Liveness { Live, Closed, Broken };

    // One node of the catalogue the service hands out.
    struct NodePlan {
        QString tag;
        QString country;
        QString source = QStringLiteral("community_shared");
        Liveness live = Liveness::Live;
        QString ipType = QStringLiteral("standard");
        bool fallback = false;  // also marked "is_fallback"
    };

    ConnectionFixture();
    ~ConnectionFixture();
    ConnectionFixture(const ConnectionFixture &) = delete;
    ConnectionFixture &operator=(const ConnectionFixture &) = delete;

    // Why the fixture could not be set up (empty when ready).
    const QString &setupError() const { return m_error; }

    // Replaces the service's node catalogue; starts a shadowsocks server for
    // every live node and gives every dead one a closed port. Returns the
    // node maps as served.
    NodeList setCatalogue(const std::vector<NodePlan> &plans);
    // A node map for a custom pool: live or dead, not served by the service.
    NodeRecord customNode(const QString &tag, Liveness live);

    HomeState &state() { return *m_state; }
    NodeHealthVault &vault() { return m_services.healthVault(); }
    TrafficMeter &meter() { return m_services.trafficMeter(); }
    EngineService &engine() { return m_services.engine(); }
    SubscriptionStore &subscriptions() { return m_services.subscriptions(); }
    RecordingScreenHooks &hooks() { return m_hooks; }
    DevServiceFixture &service() { return *m_service; }
    dev::CatalogueApiState &catalogue();
    FakeCommand &commands() { return m_commands; }
    LocalHttpServer &web() { return m_web; }

    // Runs toggleConnection to its end.
    void toggle();
    // An HTTP GET through the engine's mixed port of a page on the local web
    // server, named "localhost" so that the engine routes it through a node.
    // The status, 0 on a failure.
    int fetchThroughTunnel(const QString &path = QStringLiteral("/hello"));
    // The last networksetup command that changed the web proxy state ("on" /
    // "off"), empty when none ran.
    QString lastWebProxyState() const;
    // Country codes of the heartbeats the service received, in order.
    QStringList heartbeatRegions() const;
    // The cached pool as stored.
    Json storedPool() const;

    // Makes the account unable to use the paid pools.
    void removeEntitlement();

    // Stops the engine and lets background work end.
    void shutdown();

private:
    TempPreferences m_prefs;
    // Its engine's controller listens on a port of its own.
    OwnControllerPort m_controllerPort;
    QTemporaryDir m_tmp;
    FakeCommand m_commands;
    std::unique_ptr<DevServiceFixture> m_service;
    LocalHttpServer m_web;
    std::vector<std::unique_ptr<SsServerFixture>> m_ssServers;
    std::vector<std::unique_ptr<QTcpServer>> m_brokenNodes;
    // Sockets bound but never listening: their ports refuse connections and
    // no other server can take them while the fixture lives.
    std::vector<int> m_closedPorts;
    quint16 reserveClosedPort();
    RecordingScreenHooks m_hooks;
    // The test's own services; they outlive the home state.
    AppServices m_services;
    std::unique_ptr<HomeState> m_state;
    QString m_error;
    bool m_shutDown = false;
};

// The "now" member of a group of the running engine, asked of its controller
// with the secret; empty when the controller has no such group.
QString controllerNow(const EngineService &engine, const QString &group);

} // namespace velto::testing
