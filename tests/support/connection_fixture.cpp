/*
 * Builds a complete connection on loopback and lets a test drive it and read back what happened.
 * The constructor works in a fixed sequence: fake command and credential store, deployment values,
 * web server, engine folders, identity and, last of all, the home state. The first step that fails
 * stores its reason and returns, leaving the home state null, so a test has to check setupError()
 * before it calls state(), toggle() or fetchThroughTunnel(). Nodes come from setCatalogue() or
 * customNode(), whose servers and reserved ports live until the destructor. The remaining methods
 * read the results from the fake command, the service's request log, the preferences and the
 * engine's controller.
 */
#include "support/connection_fixture.h"

#include "app/connection/connect_flow.h"
#include "app/connection/node_health_vault.h"
#include "app/connection/tunnel_verifier.h"
#include "app/control_plane/account_identity.h"
#include "app/control_plane/control_plane_api.h"
#include "app/engine/core_config_builder.h"
#include "app/engine/engine_service.h"
#include "app/platform/credential_store.h"
#include "app/platform/http_client.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"
#include "support/async_test.h"
#include "tools/dev_service/identity_api.h"

#include <QFileInfo>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QTcpSocket>

namespace velto::testing {

namespace {

constexpr auto kSettle = std::chrono::seconds(10);

// The asterisk marks Bluetooth PAN as disabled, which leaves Wi-Fi as the one enabled service in
// the fake's answer.
const QByteArray kServiceListing = "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Bluetooth PAN\n";

// Takes its arguments by value because a coroutine's frame keeps copies of those, while a
// reference could dangle once it suspends. A VeltoError becomes 0, which no HTTP status uses;
// other exceptions pass on to the caller.
QCoro::Task<int> statusThrough(quint16 mixedPort, QUrl url)
{
    HttpRequest request;
    request.url = std::move(url);
    request.proxy = HttpProxy{QStringLiteral("127.0.0.1"), mixedPort};
    request.timeout = std::chrono::seconds(5);
    try {
        const HttpResponse response = co_await HttpClient::send(std::move(request));
        co_return response.status;
    } catch (const VeltoError &) {
        co_return 0;
    }
}

} // namespace

ConnectionFixture::ConnectionFixture()
{
    ensureApp();
    if (!m_tmp.isValid() || !m_commands.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    m_commands.install(QStringLiteral("networksetup"), kServiceListing);

    // Has to come before loadIdentity() below, so that the identity is loaded with the in-memory
    // store already in place.
    CredentialStore::useMemoryForTesting(true);

    // The control plane by its address, the check hosts by a name: the
    // engine sends control-plane hosts (and private addresses) direct, so a
    // check host that were also a control-plane host would bypass the tunnel.
    m_service = std::make_unique<DevServiceFixture>();
    // This is a reference to the fixture's own values, already installed once by its constructor.
    // The edits below take effect only with the install() call that follows them.
    DeploymentValues &values = m_service->values();
    values.controlPlaneBases.clear();
    for (int i = 0; i < 2; ++i)
        values.controlPlaneBases.push_back(m_service->service().baseUrl(m_service->base(i), QStringLiteral("127.0.0.1")).toStdString());
    const QString firstBase = QString::fromStdString(values.controlPlaneBases.front());
    values.manifestUrl = (firstBase + QStringLiteral("/manifest.json")).toStdString();
    values.checkUrl = QStringLiteral("https://localhost:%1/generate_204").arg(m_service->port(m_service->base(0))).toStdString();
    const quint16 plain = m_service->port(m_service->plainEndpoint());
    values.plainCheckUrl = QStringLiteral("http://localhost:%1/generate_204").arg(plain).toStdString();
    values.speedTestUrl = QStringLiteral("http://localhost:%1/speedtest.bin").arg(plain).toStdString();
    m_service->install();
    // Drops the nodes the service starts with, so a test sees only those it passes to
    // setCatalogue().
    catalogue().nodes = Json::array();

    if (!m_web.start()) {
        m_error = QStringLiteral("local web server did not start");
        return;
    }
    m_web.setResponse(QStringLiteral("/hello"), 200, QByteArray("hello through the tunnel"));

    EngineService::setHostDirectoryForTesting(QStringLiteral(VELTO_BUILD_DIR "/bin"));
    EngineService::setTempDirectoryForTesting(m_tmp.path());
    if (!QFileInfo::exists(engine().engineBinaryFile())) {
        m_error = QStringLiteral("engine missing: ") + engine().engineBinaryFile();
        return;
    }

    // Each runTask() finishes before the next begins: the identity has to be loaded before it can
    // be verified with the server. An exception from any of the three ends up as the setup error.
    try {
        runTask(m_services.identity().loadIdentity());
        runTask(m_services.healthVault().loadHealthVault());
        // A ticket up front: the paid-pool fetches then go out at once.
        runTask(m_services.identity().verifyWithServer(m_services.controlPlane(), QStringLiteral("HK")));
    } catch (const std::exception &e) {
        m_error = QString::fromUtf8(e.what());
        return;
    }

    // Made only after every earlier step has succeeded, so a non-null m_state also tells
    // shutdown() that there is something to stop.
    m_state = std::make_unique<HomeState>(m_services.homeStateServices());
    m_state->setScreenHooks(&m_hooks);
    m_state->subscribeStreams();
    m_state->uidHash = m_services.identity().uidHash();
    m_state->localProxyPort = SsServerFixture::freeLoopbackPort();
    m_state->selectedRegions = {QStringLiteral("HK")};
}

// The order matters. The engine stops while its nodes and the home state still exist, then the
// home state goes before the services it uses, and the service closes before the wait so that
// pending requests fail instead of lingering. The engine folders are reset last, when the
// background work has ended or its wait has run out.
ConnectionFixture::~ConnectionFixture()
{
    shutdown();
    m_state.reset();
    m_ssServers.clear();
    m_brokenNodes.clear();
    for (int fd : m_closedPorts)
        ::close(fd);
    m_service.reset();
    // Work still under way on the services (a ticket refresh, a heartbeat)
    // ends, refused by the service now gone, before the services go.
    waitForBackgroundWork();
    EngineService::setHostDirectoryForTesting({});
    EngineService::setTempDirectoryForTesting({});
}

void ConnectionFixture::shutdown()
{
    // Makes a second call harmless, such as the destructor's after a test has called shutdown()
    // itself, and skips a fixture whose setup failed. The flag is set before the engine is
    // stopped, so a call arriving meanwhile returns here as well.
    if (m_shutDown || !m_state)
        return;
    m_shutDown = true;
    runTask(engine().stopCore());
    // Detached work (heartbeats, vault saves, fetches past their limit)
    // ends within its own time-outs; give the short ones a moment.
    spinEventLoop(std::chrono::milliseconds(200));
}

dev::CatalogueApiState &ConnectionFixture::catalogue()
{
    return m_service->service().extension<dev::CatalogueApiState>();
}

// Replaces what the service hands out but not the servers behind it: those of an earlier call keep
// running until the destructor, so node maps returned before still point at working ports.
NodeList ConnectionFixture::setCatalogue(const std::vector<NodePlan> &plans)
{
    NodeList nodes;
    for (const NodePlan &plan : plans) {
        NodeRecord node = customNode(plan.tag, plan.live);
        node["country_code"] = plan.country.toStdString();
        node["source_type"] = plan.source.toStdString();
        node["ip_type"] = plan.ipType.toStdString();
        if (plan.fallback)
            node["is_fallback"] = true;
        nodes.push_back(node);
    }
    Json list = Json::array();
    for (const auto &node : nodes)
        list.push_back(node);
    catalogue().nodes = list;
    return nodes;
}

// Port 0 means that no listener has been set up. A Closed node arrives at the end with 0 and gets
// a reserved port; so does a Live node whose server failed to start, and that failure is also kept
// in m_error.
NodeRecord ConnectionFixture::customNode(const QString &tag, Liveness live)
{
    NodeRecord node = NodeRecord::object();
    node["tag"] = tag.toStdString();
    node["protocol"] = "shadowsocks";
    node["server"] = "127.0.0.1";
    QString cipher = QStringLiteral("chacha20-ietf-poly1305");
    QString password = QStringLiteral("dead-node-password");
    quint16 port = 0;
    if (live == Liveness::Broken) {
        auto listener = std::make_unique<QTcpServer>();
        listener->listen(QHostAddress::LocalHost, 0);
        QTcpServer *raw = listener.get();
        // With the listener itself as context, the connection goes away together with it. The raw
        // pointer stays valid after the move below, since moving a unique_ptr does not move the
        // object it owns. The loop is needed because several connections may be waiting when the
        // signal arrives.
        QObject::connect(raw, &QTcpServer::newConnection, raw, [raw] {
            while (QTcpSocket *socket = raw->nextPendingConnection()) {
                socket->abort();
                socket->deleteLater();
            }
        });
        port = listener->serverPort();
        m_brokenNodes.push_back(std::move(listener));
    }
    if (live == Liveness::Live) {
        auto server = std::make_unique<SsServerFixture>();
        QString error;
        if (!server->start(&error)) {
            m_error = error;
        } else {
            cipher = server->cipher();
            password = server->password();
            port = server->port();
        }
        m_ssServers.push_back(std::move(server));
    }
    if (!port)
        port = reserveClosedPort();
    node["server_port"] = int(port);
    node["cipher"] = cipher.toStdString();
    // The shadowsocks password travels in the "uuid" field of the node map.
    node["uuid"] = password.toStdString();
    node["security"] = "none";
    node["transport_type"] = "tcp";
    return node;
}

// Binds to port 0 so that the system picks a free port, then reads the number back with
// getsockname(). The descriptor stays open in m_closedPorts, which keeps the port taken until the
// destructor closes it. If a socket call fails, the fallback is a port that was merely free when
// asked for and is not held.
quint16 ConnectionFixture::reserveClosedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return SsServerFixture::freeLoopbackPort();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(fd);
        return SsServerFixture::freeLoopbackPort();
    }
    m_closedPorts.push_back(fd);
    return ntohs(address.sin_port);
}

void ConnectionFixture::toggle()
{
    runTask(m_state->connectFlow().toggleConnection());
    // Let the engine's last status events reach the state.
    spinEventLoop(std::chrono::milliseconds(50));
}

int ConnectionFixture::fetchThroughTunnel(const QString &path)
{
    const QUrl url(QStringLiteral("http://localhost:%1%2").arg(m_web.port()).arg(path));
    return QCoro::waitFor(statusThrough(quint16(m_state->localProxyPort), url));
}

// Goes through all recorded calls and keeps the last match. For the arguments "-setwebproxystate",
// "Wi-Fi", "off" the result is "off"; value() gives an empty string where an argument is missing.
QString ConnectionFixture::lastWebProxyState() const
{
    QString state;
    for (const auto &call : m_commands.calls(QStringLiteral("networksetup")))
        if (call.arguments.value(0) == QLatin1String("-setwebproxystate"))
            state = call.arguments.value(2);
    return state;
}

QStringList ConnectionFixture::heartbeatRegions() const
{
    QStringList regions;
    for (const auto &request : m_service->service().requests(QStringLiteral("/api/v1/client/heartbeat"))) {
        // Parsing with exceptions turned off gives a discarded value for a malformed body;
        // is_object() is false for that, so such a heartbeat is left out of the list.
        const Json body = Json::parse(request.body.toStdString(), nullptr, false);
        if (body.is_object())
            regions.append(QString::fromStdString(nodeText(body, "country_code")));
    }
    return regions;
}

// Gives a null value when nothing is stored and a discarded one when the stored text is not valid
// JSON, so a test can tell the two apart.
Json ConnectionFixture::storedPool() const
{
    const auto text = PreferenceStore::instance().getString(settings_key::kCachedNodesPool);
    if (!text)
        return Json();
    return Json::parse(text->toStdString(), nullptr, false);
}

// Changes both sides, the service's account record and the client's own figures. With only the
// client changed, a later answer from the service could bring the old balance back. The used
// traffic is passed in again unchanged.
void ConnectionFixture::removeEntitlement()
{
    AccountIdentity &identity = m_services.identity();
    auto &accounts = m_service->service().extension<dev::IdentityApiState>();
    auto &account = accounts.account(identity.publicKeyHex());
    account.tier = QStringLiteral("free");
    account.remainingSharedMb = 0;
    account.creditBalance = 0;
    identity.applyTrafficReconciliation(identity.usedProxyMb(), 0.0, 0.0, QStringLiteral("free"));
}

// A request that fails is not caught here, unlike in statusThrough(). An answer without "proxies"
// gives an empty string, and an unknown group is looked up as an empty object.
QString controllerNow(const EngineService &engine, const QString &group)
{
    HttpRequest request;
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/proxies").arg(CoreConfigBuilder::controllerPort()));
    // The secret of the engine the connection started.
    const QString secret = engine.session().controllerSecret;
    if (!secret.isEmpty())
        request.headers.emplace_back(QByteArray("Authorization"), ("Bearer " + secret).toUtf8());
    const HttpResponse response = runTask(HttpClient::send(std::move(request)));
    const Json doc = Json::parse(response.body.toStdString(), nullptr, false);
    if (!doc.is_object() || !doc.contains("proxies"))
        return {};
    return QString::fromStdString(nodeText(doc["proxies"].value(group.toStdString(), Json::object()), "now"));
}

} // namespace velto::testing
