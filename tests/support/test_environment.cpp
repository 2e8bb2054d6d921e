/*
 * Keeps a test process and the programs it starts away from the user's folders, ports and running
 * services. A static object redirects the XDG folders before main, and the deployment code
 * rewrites the built-in profile onto other loopback ports. That one rewrite serves both the quiet
 * deployment installed in this process and the profile file handed to child programs. The
 * remaining classes hold ports or process-wide settings for as long as they live, so their
 * lifetime has to cover the code that relies on them.
 */
#include "support/test_environment.h"

#include "support/async_test.h"
#include "support/loopback_ports.h"
#include "support/quiet_deployment.h"

#include "app/engine/core_config_builder.h"
#include "app/engine/engine_service.h"
#include "app/platform/clock.h"
#include "app/platform/deployment.h"
#include "app/platform/preference_store.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QUrl>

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
    // Binding to port 0 lets the kernel choose, and getsockname() reads the choice back in network
    // byte order. If either call fails the result stays 0.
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
        // The XDG rules want the runtime folder open to its owner alone, and Qt checks this when
        // it looks the folder up.
        QFile::setPermissions(root + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(root + QStringLiteral("/runtime")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(root + QStringLiteral("/data")));
        qputenv("XDG_STATE_HOME", QFile::encodeName(root + QStringLiteral("/state")));
    }

private:
    QTemporaryDir m_root{QDir::tempPath() + QStringLiteral("/velto-test-XXXXXX")};
};

// Lives until the process exits, and its QTemporaryDir then removes the whole tree.
const ProcessIsolation g_isolation;

} // namespace

OwnControllerPort::OwnControllerPort()
{
    CoreConfigBuilder::setControllerPortForTesting(unusedLoopbackPort());
}

OwnControllerPort::~OwnControllerPort()
{
    // Sets 0 rather than the port in force before, so these objects are not meant to be nested.
    CoreConfigBuilder::setControllerPortForTesting(0);
}

} // namespace velto::testing

namespace velto::detail {
// The build's own profile, which a test's profile follows.
extern const char *const kDeploymentProfileJson;
} // namespace velto::detail

namespace velto::testing {

namespace {

// The build's profile as JSON, with its local service's ports moved (see
// writeTestDeploymentProfile); a profile name and a controller port only
// where given.
QByteArray movedProfileJson(const QList<quint16> &basePorts, quint16 plainPort, quint16 controllerPort,
                            const QString &profileName)
{
    // The built-in profile, never an override a test installed.
    const DeploymentValues built = parseDeploymentProfile(velto::detail::kDeploymentProfileJson);
    // Maps an old port to its new one. With a base on port 8443 and basePorts starting with 40001,
    // every loopback address on 8443 moves to 40001. Bases beyond the end of basePorts get no
    // entry and keep their port. The plain port is inserted last, so it wins if a base uses the
    // same old port.
    QMap<int, quint16> moved;
    for (size_t i = 0; i < built.controlPlaneBases.size() && i < size_t(basePorts.size()); ++i)
        moved.insert(QUrl(QString::fromStdString(built.controlPlaneBases[i])).port(443), basePorts[qsizetype(i)]);
    moved.insert(QUrl(QString::fromStdString(built.plainCheckUrl)).port(80), plainPort);

    // Only loopback hosts with an explicit port match, so addresses on other hosts pass through
    // unchanged.
    static const QRegularExpression loopbackPort(QStringLiteral("(127\\.0\\.0\\.1|localhost):(\\d+)"));
    const auto rewrite = [&](const QString &text) {
        QString result;
        qsizetype at = 0;
        for (auto it = loopbackPort.globalMatch(text); it.hasNext();) {
            const auto match = it.next();
            const int port = match.captured(2).toInt();
            result += text.mid(at, match.capturedStart(2) - at);
            result += moved.contains(port) ? QString::number(moved.value(port)) : match.captured(2);
            at = match.capturedEnd(2);
        }
        return result + text.mid(at);
    };
    QJsonObject profile = QJsonDocument::fromJson(QByteArray(velto::detail::kDeploymentProfileJson)).object();
    // Only top-level strings and strings directly inside top-level arrays are rewritten. Numbers
    // and nested objects stay as they are.
    for (auto it = profile.begin(); it != profile.end(); ++it) {
        if (it.value().isString()) {
            it.value() = rewrite(it.value().toString());
        } else if (it.value().isArray()) {
            QJsonArray list;
            for (const auto &item : it.value().toArray())
                list.append(item.isString() ? QJsonValue(rewrite(item.toString())) : item);
            it.value() = list;
        }
    }
    if (!profileName.isEmpty())
        profile[QStringLiteral("profile")] = profileName;
    if (controllerPort)
        profile[QStringLiteral("controller_port")] = int(controllerPort);
    return QJsonDocument(profile).toJson();
}

} // namespace

QString writeTestDeploymentProfile(const QString &file, const QList<quint16> &basePorts, quint16 plainPort,
                                   quint16 controllerPort)
{
    QFile out(file);
    // The profile is built only once the file is open, and the returned text is empty on success.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || out.write(movedProfileJson(basePorts, plainPort, controllerPort, QStringLiteral("test"))) < 0)
        return QStringLiteral("cannot write ") + file;
    return {};
}

const DeploymentValues &quietBuiltInDeployment()
{
    static const DeploymentValues values = [] {
        // Static so that the three ports stay bound until the process ends. Were they released
        // after parsing, another program could listen there and answer calls meant to be refused.
        // The controller port is passed as 0, which leaves the profile's own in place.
        static RefusingPort held[3];
        return parseDeploymentProfile(
            movedProfileJson({held[0].port(), held[1].port()}, held[2].port(), 0, {}).toStdString());
    }();
    return values;
}

void installQuietDeployment()
{
    setDeploymentForTesting(quietBuiltInDeployment());
}

QList<QPair<QString, QString>> testProfileEnvironment(const QString &file)
{
    QString path = QStringLiteral(VELTO_TEST_PROFILE_DIR);
    // The inherited path is appended only when it is not empty, because the loader reads an empty
    // entry after a colon as the current folder.
    if (const QString inherited = qEnvironmentVariable("LD_LIBRARY_PATH"); !inherited.isEmpty())
        path += QLatin1Char(':') + inherited;
    return {{QStringLiteral("LD_LIBRARY_PATH"), path}, {QStringLiteral("VELTO_TEST_DEPLOYMENT_FILE"), file}};
}

UnreachableDeployment::UnreachableDeployment()
{
    // All four ports are checked before the profile is written, so the file never names a port
    // that is not held.
    for (const RefusingPort &port : m_ports) {
        if (!port.ok()) {
            m_error = QStringLiteral("no loopback port to hold");
            return;
        }
    }
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    // The first two ports stand in for the control-plane bases, the third for the plain port and
    // the fourth for the controller. The file goes away with m_dir, so this object has to outlive
    // the start of programs that read it.
    m_error = writeTestDeploymentProfile(m_dir.filePath(QStringLiteral("deployment.json")),
                                         {m_ports[0].port(), m_ports[1].port()}, m_ports[2].port(), m_ports[3].port());
}

QList<QPair<QString, QString>> UnreachableDeployment::environment() const
{
    return testProfileEnvironment(m_dir.filePath(QStringLiteral("deployment.json")));
}

} // namespace velto::testing

namespace velto::testing {

NoEngineListening::NoEngineListening() : m_engine(std::make_unique<EngineService>())
{
    // The ports are declared before the engine, so they are bound by now and are released only
    // after the engine is destroyed.
    m_engine->setSession(session());
}

// Defined here because the header only forward-declares EngineService, and unique_ptr needs the
// full type to delete it.
NoEngineListening::~NoEngineListening() = default;

EngineSession NoEngineListening::session() const
{
    EngineSession session;
    session.mixedPort = m_mixedPort.port();
    session.controllerPort = m_controllerPort.port();
    return session;
}

QCoreApplication &ensureApp(bool widgets)
{
    installBackgroundWorkGuard();
    // The first application created decides the kind: after ensureApp(false), a call with true
    // gets the same one without widget support.
    if (auto *existing = QCoreApplication::instance())
        return *existing;
    // Static because QCoreApplication keeps references to argc and argv for its whole life.
    static int argc = 1;
    static char name[] = "velto_tests";
    static char *argv[] = {name, nullptr};
    if (widgets) {
        // Has to be set before QApplication is constructed, since the constructor loads the
        // platform plugin.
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
    // A fixture that holds the clock has to do so after this constructor. PaymentServiceTest does
    // it in SetUp(), which runs once its members exist.
    Clock::resetForTesting();
    installQuietDeployment();
}

TempPreferences::~TempPreferences()
{
    Clock::resetForTesting();
    installQuietDeployment();
    // Runs before m_dir removes the folder, so the store has left preferences.json by then. It is
    // not pointed back at an earlier file, so code still running after the test does not reach one
    // through it.
    PreferenceStore::useFileForTesting(m_dir.path() + QStringLiteral("/discarded.json"));
}

QString TempPreferences::filePath() const
{
    return m_dir.path() + QStringLiteral("/preferences.json");
}

} // namespace velto::testing
