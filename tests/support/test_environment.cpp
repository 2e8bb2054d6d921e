#include "support/test_environment.h"

#include "support/async_test.h"
#include "support/loopback_ports.h"

#include "app/engine/core_config_builder.h"
#include "app/platform/clock.h"
#include "app/platform/deployment.h"
#include "app/platform/preference_store.h"

#include <QApplication>
#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velto::testing {

namespace {

// A loopback port nobody listens on now: bound, read back, let go.
int unusedLoopbackPort()
{
    if (const quint16 port = laterListenPort())
        return port;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Every test process lives in folders of its own, made before main runs
// (and so before anything reads them): the run folder, the data folder with
// the preference store and the running-copy lock beside it, and the state
// folder. The user's own running copy, its lock, preferences and engine are
// never touched, and suites run side by side.
class ProcessIsolation {
public:
    ProcessIsolation()
    {
        if (!m_root.isValid())
            return;
        const QString root = m_root.path();
        for (const char *folder : {"runtime", "data", "state"})
            QDir(root).mkpath(QLatin1String(folder));
        QFile::setPermissions(root + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(root + QStringLiteral("/runtime")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(root + QStringLiteral("/data")));
        qputenv("XDG_STATE_HOME", QFile::encodeName(root + QStringLiteral("/state")));
    }

private:
    QTemporaryDir m_root{QDir::tempPath() + QStringLiteral("/velto-test-XXXXXX")};
};

const ProcessIsolation g_isolation;

} // namespace

OwnControllerPort::OwnControllerPort()
{
    CoreConfigBuilder::setControllerPortForTesting(unusedLoopbackPort());
}

OwnControllerPort::~OwnControllerPort()
{
    CoreConfigBuilder::setControllerPortForTesting(0);
}

QCoreApplication &ensureApp(bool widgets)
{
    installBackgroundWorkGuard();
    if (auto *existing = QCoreApplication::instance())
        return *existing;
    static int argc = 1;
    static char name[] = "velto_tests";
    static char *argv[] = {name, nullptr};
    if (widgets) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static QApplication app(argc, argv);
        return app;
    }
    static QCoreApplication app(argc, argv);
    return app;
}

TempPreferences::TempPreferences()
{
    PreferenceStore::useFileForTesting(filePath());
    Clock::resetForTesting();
}

TempPreferences::~TempPreferences()
{
    Clock::resetForTesting();
    resetDeploymentForTesting();
    PreferenceStore::useFileForTesting(m_dir.path() + QStringLiteral("/discarded.json"));
}

QString TempPreferences::filePath() const
{
    return m_dir.path() + QStringLiteral("/preferences.json");
}

} // namespace velto::testing
