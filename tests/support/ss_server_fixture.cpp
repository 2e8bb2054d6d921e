/*
 * Runs one ss-server child process on loopback for the length of a test. Cipher and password are
 * fixed at construction, so a stop() followed by another start() keeps them, while the port is
 * chosen anew for each launch attempt. start() blocks until the child accepts connections, and
 * startWithFreshPorts judges each attempt by the ChildStart its callback returns. When start()
 * fails it goes through stop(), so no half-started process stays behind.
 */
#include "support/ss_server_fixture.h"

#include "support/loopback_ports.h"

#include <QDeadlineTimer>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <chrono>

namespace velto::testing {

namespace {
constexpr auto kStartTimeout = std::chrono::seconds(5);
constexpr auto kStopTimeout = std::chrono::seconds(2);
} // namespace

SsServerFixture::SsServerFixture(const QString &cipher) : m_cipher(cipher)
{
    const QStringList ciphers = aeadCiphers();
    if (m_cipher.isEmpty())
        m_cipher = ciphers.at(int(QRandomGenerator::system()->bounded(qsizetype(ciphers.size()))));
    QByteArray secret;
    // 18 random bytes make exactly 24 base64 characters (18 * 8 / 6), and the URL alphabet keeps
    // '+' and '/' out of the command line argument.
    for (int i = 0; i < 18; ++i)
        secret.append(char(QRandomGenerator::system()->bounded(256)));
    m_password = QString::fromLatin1(secret.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

SsServerFixture::~SsServerFixture()
{
    stop();
}

QStringList SsServerFixture::aeadCiphers()
{
    return {QStringLiteral("aes-128-gcm"), QStringLiteral("aes-256-gcm"), QStringLiteral("chacha20-ietf-poly1305")};
}

quint16 SsServerFixture::freeLoopbackPort()
{
    if (const quint16 port = laterListenPort())
        return port;
    // The probe closes on return, so the port is only known to be free at that moment, and 0 means
    // none could be bound.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

bool SsServerFixture::start(QString *error)
{
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        stop();
        return false;
    };
    const QString program = QStandardPaths::findExecutable(QStringLiteral("ss-server"));
    if (program.isEmpty())
        return fail(QStringLiteral("ss-server not found; install the shadowsocks-libev package"));
    // The port is handed to ss-server free; a test running beside this one
    // may take it first, and ss-server then exits at once: fresh port.
    QString failure;
    // Each attempt overwrites m_port and m_process, so after success they describe the attempt
    // that came up. PortTaken is returned only once the child has exited, so replacing m_process
    // then drops no running server.
    const ChildStart started = startWithFreshPorts([&] {
        m_port = portForAChild();
        if (m_port == 0) {
            failure = QStringLiteral("no free loopback port");
            return ChildStart::Failed;
        }
        m_process = std::make_unique<QProcess>();
        // Error output is merged in because the bind message is searched for in what readAll()
        // returns below.
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->start(program, {QStringLiteral("-s"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                   QString::number(m_port), QStringLiteral("-k"), m_password, QStringLiteral("-m"),
                                   m_cipher, QStringLiteral("-t"), QStringLiteral("10")});
        // kStartTimeout applies twice, to launching the process and then to waiting for the port,
        // so one attempt can take about 10 s.
        if (!m_process->waitForStarted(int(std::chrono::milliseconds(kStartTimeout).count()))) {
            failure = QStringLiteral("ss-server did not start: ") + m_process->errorString();
            return ChildStart::Failed;
        }
        // Ready once the port accepts; polling the port works whatever the
        // log lines of the installed version look like.
        QDeadlineTimer deadline(kStartTimeout);
        while (!deadline.hasExpired()) {
            if (m_process->state() != QProcess::Running) {
                const QByteArray output = m_process->readAll();
                failure = QStringLiteral("ss-server exited: ") + QString::fromUtf8(output);
                // An exit with "bind: Address already in use" counts as PortTaken, while one over
                // an unknown option, say, is Failed.
                return output.contains("in use") || output.contains("bind") ? ChildStart::PortTaken
                                                                              : ChildStart::Failed;
            }
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_port);
            if (probe.waitForConnected(200)) {
                probe.abort();
                // Whoever took the port answers too: up only when ss-server
                // is still running a moment later.
                if (!m_process->waitForFinished(100))
                    return ChildStart::Up;
            }
            QThread::msleep(50);
        }
        failure = QStringLiteral("ss-server did not listen on port ") + QString::number(m_port);
        return ChildStart::Failed;
    });
    if (started != ChildStart::Up)
        return fail(failure);
    return true;
}

void SsServerFixture::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        // The server gets 2 s to end by itself before it is killed, and the wait after kill() lets
        // QProcess collect it before it is destroyed.
        m_process->terminate();
        if (!m_process->waitForFinished(int(std::chrono::milliseconds(kStopTimeout).count()))) {
            m_process->kill();
            m_process->waitForFinished(int(std::chrono::milliseconds(kStopTimeout).count()));
        }
    }
    // m_port is left alone, so port() still gives the last port after a stop.
    m_process.reset();
}

bool SsServerFixture::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

} // namespace velto::testing
