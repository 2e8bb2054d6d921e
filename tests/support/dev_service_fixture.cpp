#include "support/dev_service_fixture.h"

#include "app/control_plane/control_plane_api.h"
#include "support/loopback_ports.h"
#include "support/quiet_deployment.h"
#include "support/test_environment.h"
#include "tools/dev_service/catalogue_api.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QThread>
#include <deque>
#include <map>

namespace velto::testing {

namespace {

// The demo catalogue's nodes sit on fixed loopback ports where ./run.sh
// starts its shadowsocks servers; a test probing them would reach those.
// Each such port is served here as one that is bound and never listens (so
// the nodes are as dead as they are without ./run.sh), the same one for
// every fixture of the process.
void moveCatalogueNodesOffTheDemoPorts(Json &nodes)
{
    static std::map<qint64, quint16> moved;
    for (Json &node : nodes) {
        if (!node.is_object())
            continue;
        const auto server = node.find("server");
        const auto port = node.find("server_port");
        if (server == node.end() || port == node.end() || !server->is_string() || !port->is_number_integer())
            continue;
        if (*server != "127.0.0.1" && *server != "localhost")
            continue;
        const qint64 demo = port->get<qint64>();
        if (!moved.count(demo))
            moved[demo] = DevServiceFixture::unusedPort();
        *port = moved[demo];
    }
}

} // namespace

DevServiceFixture::DevServiceFixture() : DevServiceFixture(Options{}) {}

DevServiceFixture::DevServiceFixture(Options options)
{
    ensureApp();
    m_service = std::make_unique<dev::DevService>();
    moveCatalogueNodesOffTheDemoPorts(m_service->extension<dev::CatalogueApiState>().nodes);
    for (int i = 0; i < options.bases; ++i)
        m_bases.append(m_service->addEndpoint({QStringLiteral("base-%1").arg(i), 0, true}));
    if (options.plain)
        m_plain = m_service->addEndpoint({QStringLiteral("plain"), 0, false});

    m_values = deployment();
    m_values.controlPlaneBases.clear();
    for (int i = 0; i < m_bases.size(); ++i)
        m_values.controlPlaneBases.push_back(baseUrl(i).toStdString());
    if (!m_bases.isEmpty()) {
        const QString first = baseUrl(0);
        m_values.manifestUrl = (first + QStringLiteral("/manifest.json")).toStdString();
        m_values.checkUrl = (first + QStringLiteral("/generate_204")).toStdString();
        m_values.remoteResolver = QStringLiteral("https://127.0.0.1:%1/dns-query").arg(port(m_bases[0])).toStdString();
        m_values.dohResolvers.clear();
        for (int i = 0; i < m_bases.size() && i < 2; ++i)
            m_values.dohResolvers.push_back(QStringLiteral("127.0.0.1:%1").arg(port(m_bases[i])).toStdString());
    }
    if (m_plain >= 0) {
        const QString plain = m_service->baseUrl(m_plain);
        m_values.plainCheckUrl = (plain + QStringLiteral("/generate_204")).toStdString();
        m_values.speedTestUrl = (plain + QStringLiteral("/speedtest.bin")).toStdString();
    }
    m_values.extraCaFile = VELTO_DEV_PKI_DIR "/ca.pem";
    install();
}

DevServiceFixture::~DevServiceFixture()
{
    // Let finished replies and closed sockets be cleaned up before the
    // service goes, so no callback sees a dead server.
    spinEventLoop(std::chrono::milliseconds(20));
    m_service.reset();
    installQuietDeployment();
}

QString DevServiceFixture::baseUrl(int i) const
{
    return m_service->baseUrl(m_bases.at(i));
}

void DevServiceFixture::install()
{
    setDeploymentForTesting(m_values);
    m_controlPlane = ControlPlaneApi();
}

quint16 DevServiceFixture::unusedPort()
{
    // Bound, never listening: connects are refused at once.
    static std::deque<RefusingPort> held;
    return held.emplace_back().port();
}

quint16 DevServiceFixture::portForAChild()
{
    return velto::testing::portForAChild();
}

} // namespace velto::testing
