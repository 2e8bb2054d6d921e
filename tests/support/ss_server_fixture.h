#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

namespace velto::testing {

// Runs Debian's `ss-server` (shadowsocks-libev) on 127.0.0.1 at a free port
// with a fresh random password, for tests that need a real shadowsocks
// server. Stopped by stop() or the destructor.
class SsServerFixture {
public:
    // An empty cipher picks one of aeadCiphers() at random.
    explicit SsServerFixture(const QString &cipher = {});
    ~SsServerFixture();
    SsServerFixture(const SsServerFixture &) = delete;
    SsServerFixture &operator=(const SsServerFixture &) = delete;

    // Starts the server and waits until it listens; false (with the reason
    // in *error) when ss-server is missing or does not come up.
    bool start(QString *error = nullptr);
    void stop();
    bool isRunning() const;

    quint16 port() const { return m_port; }
    const QString &password() const { return m_password; }
    const QString &cipher() const { return m_cipher; }

    static QStringList aeadCiphers();
    // A loopback port nobody listens on at the moment of the call.
    static quint16 freeLoopbackPort();

private:
    QString m_cipher;
    QString m_password;
    quint16 m_port = 0;
    std::unique_ptr<QProcess> m_process;
};

} // namespace velto::testing
