#include "support/dev_service_fixture.h"

#include "app/control_plane/control_plane_api.h"
#include "support/loopback_ports.h"
#include "support/test_environment.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QThread>
#include <deque>

namespace velto::testing {

DevServiceFixture::DevServiceFixture() : DevServiceFixture(Options{}) {}

DevServiceFixture::DevServiceFixture(Options options)
{
    ensureApp();
    m_service = std::make_unique<dev::DevService>();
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
    resetDeploymentForTesting();
    ControlPlaneApi::resetForTesting();
}

QString DevServiceFixture::baseUrl(int i) const
{
    return m_service->baseUrl(m_bases.at(i));
}

void DevServiceFixture::install()
{
    setDeploymentForTesting(m_values);
    ControlPlaneApi::resetForTesting();
}

quint16 DevServiceFixture::unusedPort()
{
    // Bound, never listening: connects are refused at once.
    static std::deque<RefusingPort> held;
    return held.emplace_back().port();
}

quint16 DevServiceFixture::portForAChild()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace velto::testing
