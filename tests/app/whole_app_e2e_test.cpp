// The whole application as a user runs it: the real host program on a
// virtual display, against the local control-plane service program, the
// stand-in engine beside the host and local shadowsocks servers, with a
// recording `networksetup` on PATH. The test works the window only through
// the controls' accessible names, as assistive software would, and keeps a
// screenshot of every step under <build>/screenshots.
//
// Nothing of the run sits on a port of the user's: the service, the nodes,
// the engine's controller and its mixed proxy listen on ports the test picks,
// which the programs learn from a deployment profile of the test's own (see
// writeTestDeploymentProfile) and the program's private preferences. So
// ./run.sh, or another suite, runs beside it.
#include "app/core/locale_controller.h"
#include "app/core/text_table.h"
#include "support/app_driver.h"
#include "support/dev_service_fixture.h"
#include "support/fake_command.h"
#include "support/loopback_ports.h"
#include "support/test_environment.h"
#include "support/test_locale.h"
#include "app/connection/home_state.h"
#include "app/platform/preference_store.h"

#include <QDir>
#include <QElapsedTimer>
#include <QMap>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QThread>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;
using velto::testing::AppDriver;
using velto::testing::ChildStart;
using velto::testing::FakeCommand;

// Start-up of the helpers, a page or sheet coming up, and the connection
// from the press to "Connected" (probing, the engine, the tunnel check).
// Generous: the suite runs many tests at once on a loaded machine, and each
// wait polls, so a quick run never pays for them.
constexpr auto kServiceUp = 20s;
constexpr auto kScreenLimit = 20s;
constexpr auto kConnectLimit = 45s;
constexpr auto kDisconnectLimit = 20s;
constexpr auto kExitLimit = 20s;
constexpr auto kPollInterval = 250ms;
// Pages the test opens on top of one another at most.
constexpr int kMaxPagesDeep = 4;
constexpr int kConnectAttempts = 2;

// The download through the mixed port, slowed so the traffic meter sees it
// for many of its two-second ticks, and stopped once the speed line has shown
// it. Reading the names over the accessibility bus takes seconds when the
// machine is loaded, so a download of fixed length can end between two
// readings; this one runs until it is seen (or its limit passes).
constexpr int kDownloadBytes = 60'000'000;
constexpr char kDownloadRate[] = "1M";
constexpr auto kDownloadLimit = 60s;
// Bytes that must have arrived before the download is stopped.
constexpr int kLeastDownloadBytes = 1'000'000;

// The demo catalogue's nodes on ports 18590-18599 are dead on purpose (see
// tools/dev_service/nodes.json); every other node gets a server.
constexpr int kDeadPortsFirst = 18590;
constexpr int kDeadPortsLast = 18599;

const QString kHost = QStringLiteral(VELTO_BUILD_DIR "/bin/velto_client");
const QString kService = QStringLiteral(VELTO_BUILD_DIR "/bin/velto_dev_service");
const QString kCatalogue = QStringLiteral(VELTO_SOURCE_DIR "/tools/dev_service/nodes.json");
const QString kScreenshots = QStringLiteral(VELTO_BUILD_DIR "/screenshots");

// What `networksetup -listallnetworkservices` prints on a Mac with Wi-Fi.
const QByteArray kServiceListing = "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n";

bool listening(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return socket.waitForConnected(200);
}

void stop(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

// Up when it listens on `port` and still runs (a server that found its port
// taken ends at once); PortTaken when it ended.
ChildStart waitServing(QProcess &process, quint16 port)
{
    constexpr int kPollMs = 50;
    const int limit = int(std::chrono::milliseconds(kServiceUp).count());
    if (!process.waitForStarted(limit))
        return ChildStart::Failed;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < limit) {
        // Another program may answer there; the server itself then ends.
        if (listening(port))
            return process.waitForFinished(2 * kPollMs) ? ChildStart::PortTaken : ChildStart::Up;
        if (process.waitForFinished(kPollMs))
            return ChildStart::PortTaken;
    }
    return ChildStart::Failed;
}

// Free loopback ports for the servers this run starts, all different.
QList<quint16> freshPorts(int count)
{
    QList<quint16> ports;
    while (ports.size() < count) {
        const quint16 port = velto::testing::laterListenPort();
        if (port == 0)
            return {};
        if (!ports.contains(port))
            ports.append(port);
    }
    return ports;
}

// The service program and one ss-server per live demo node, as ./run.sh
// starts them, but every one of them on ports this run picks: the build's
// profile with its local service's ports (control-plane bases, plain check
// port) and the engine's controller port moved, and the catalogue with its
// node ports moved, so a ./run.sh or another suite running beside this test
// is never met. Every process ends with the object.
class DemoBackends {
public:
    ~DemoBackends()
    {
        for (auto &p : m_processes)
            stop(*p);
    }

    QString start()
    {
        if (!m_folder.isValid())
            return QStringLiteral("no temporary folder");
        if (const QString nodes = startNodes(); !nodes.isEmpty())
            return nodes;
        return startService();
    }

    // What the programs of this run (the host, the service) get in their
    // environment: the test's profile library first on the loader's path,
    // and the profile it reads.
    QList<QPair<QString, QString>> programEnvironment() const
    {
        return velto::testing::testProfileEnvironment(profileFile());
    }

    QString profileFile() const { return m_folder.filePath(QStringLiteral("deployment.json")); }
    quint16 plainPort() const { return m_plainPort; }
    quint16 controllerPort() const { return m_controllerPort; }

private:
    // One ss-server per live node on a port of this run, a bound but
    // silent port for each dead one, and the catalogue with those ports.
    QString startNodes()
    {
        QFile file(kCatalogue);
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read ") + kCatalogue;
        QJsonObject catalogue = QJsonDocument::fromJson(file.readAll()).object();
        QJsonArray nodes = catalogue.value(QStringLiteral("nodes")).toArray();
        QMap<int, quint16> moved;
        int live = 0;
        for (qsizetype i = 0; i < nodes.size(); ++i) {
            QJsonObject node = nodes[i].toObject();
            const int port = node.value(QStringLiteral("server_port")).toInt();
            if (node.value(QStringLiteral("protocol")).toString() != QLatin1String("shadowsocks")
                || node.value(QStringLiteral("server")).toString() != QLatin1String("127.0.0.1"))
                continue;
            if (!moved.contains(port)) {
                if (port >= kDeadPortsFirst && port <= kDeadPortsLast) {
                    m_deadPorts.push_back(std::make_unique<velto::testing::RefusingPort>());
                    if (!m_deadPorts.back()->ok())
                        return QStringLiteral("no loopback port for a dead node");
                    moved.insert(port, m_deadPorts.back()->port());
                } else {
                    const QString password = node.value(QStringLiteral("uuid")).toString();
                    const QString cipher = node.value(QStringLiteral("cipher")).toString();
                    quint16 serving = 0;
                    const ChildStart started = velto::testing::startWithFreshPorts([&] {
                        serving = velto::testing::laterListenPort();
                        auto ss = std::make_unique<QProcess>();
                        ss->setStandardOutputFile(QProcess::nullDevice());
                        ss->setStandardErrorFile(QProcess::nullDevice());
                        ss->start(QStringLiteral("ss-server"),
                                  {QStringLiteral("-s"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                   QString::number(serving), QStringLiteral("-k"), password, QStringLiteral("-m"), cipher});
                        const ChildStart outcome = waitServing(*ss, serving);
                        m_processes.push_back(std::move(ss));
                        return outcome;
                    });
                    if (started != ChildStart::Up)
                        return QStringLiteral("ss-server did not start for the node on %1").arg(port);
                    moved.insert(port, serving);
                    ++live;
                }
            }
            node[QStringLiteral("server_port")] = int(moved.value(port));
            nodes[i] = node;
        }
        if (live == 0)
            return QStringLiteral("the demo catalogue has no live node");
        catalogue[QStringLiteral("nodes")] = nodes;
        QFile out(m_folder.filePath(QStringLiteral("nodes.json")));
        if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(catalogue).toJson()) < 0)
            return QStringLiteral("cannot write the catalogue");
        return {};
    }

    // The service program on fresh ports, with the profile naming them;
    // picked again when another program took one first.
    QString startService()
    {
        QString failure;
        const ChildStart started = velto::testing::startWithFreshPorts([&] {
            // Two control-plane bases, the plain port, the engine's controller.
            const QList<quint16> ports = freshPorts(4);
            if (ports.isEmpty()) {
                failure = QStringLiteral("no free loopback ports");
                return ChildStart::Failed;
            }
            m_plainPort = ports[2];
            m_controllerPort = ports[3];
            failure = velto::testing::writeTestDeploymentProfile(profileFile(), ports.mid(0, 2), m_plainPort,
                                                                 m_controllerPort);
            if (!failure.isEmpty())
                return ChildStart::Failed;
            auto service = std::make_unique<QProcess>();
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            for (const auto &[name, value] : programEnvironment())
                env.insert(name, value);
            env.insert(QStringLiteral("VELTO_DEV_NODES"), m_folder.filePath(QStringLiteral("nodes.json")));
            service->setProcessEnvironment(env);
            // A file, not a pipe: nobody drains a pipe once the service is up.
            const QString log = m_folder.filePath(QStringLiteral("service-%1.log").arg(ports[0]));
            service->setStandardOutputFile(log);
            service->setStandardErrorFile(log, QIODevice::Append);
            service->start(kService, {QStringLiteral("--ports"), QStringLiteral("%1,%2").arg(ports[0]).arg(ports[1]),
                                      QStringLiteral("--plain-port"), QString::number(m_plainPort)});
            if (!service->waitForStarted(int(std::chrono::milliseconds(kServiceUp).count()))) {
                failure = QStringLiteral("velto_dev_service did not start: ") + service->errorString();
                return ChildStart::Failed;
            }
            auto output = [&log] {
                QFile file(log);
                return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            };
            const bool answered = velto::testing::waitUntil(
                [&] {
                    return output().contains("velto_dev_service: ready") || service->state() == QProcess::NotRunning;
                },
                kServiceUp);
            const bool ready = output().contains("velto_dev_service: ready") && service->state() == QProcess::Running;
            m_processes.push_back(std::move(service));
            if (ready)
                return ChildStart::Up;
            failure = QStringLiteral("velto_dev_service did not start: ") + QString::fromUtf8(output());
            return answered && output().contains("cannot listen") ? ChildStart::PortTaken : ChildStart::Failed;
        });
        return started == ChildStart::Up ? QString() : failure;
    }

    QTemporaryDir m_folder;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    std::vector<std::unique_ptr<velto::testing::RefusingPort>> m_deadPorts;
    quint16 m_plainPort = 0;
    quint16 m_controllerPort = 0;
};

// Engine processes started for this run: the engine's environment carries
// the private home.
QList<qint64> enginesOf(const QString &home)
{
    QList<qint64> pids;
    const QByteArray marker = "HOME=" + home.toUtf8();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (!comm.open(QIODevice::ReadOnly) || !comm.readAll().startsWith("vt_engine"))
            continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!environ.open(QIODevice::ReadOnly))
            continue;
        if (environ.readAll().split('\0').contains(marker))
            pids.append(pid);
    }
    return pids;
}

// The last state each kind of proxy was set to through networksetup
// ("-setwebproxystate Wi-Fi off" ...), by the option that set it.
QMap<QString, QString> proxyStates(const FakeCommand &commands)
{
    QMap<QString, QString> states;
    for (const auto &call : commands.calls(QStringLiteral("networksetup"))) {
        const QString option = call.arguments.value(0);
        if (option.startsWith(QLatin1String("-set")) && option.endsWith(QLatin1String("proxystate")))
            states[option] = call.arguments.value(2);
    }
    return states;
}

// The home screen's speed line ("↑ 0 B/s   ↓ 1.2 MB/s") among the names.
QString speedLine(const QStringList &names)
{
    for (const QString &name : names)
        if (name.startsWith(QStringLiteral("↑ ")) && name.contains(QStringLiteral("↓ ")))
            return name;
    return {};
}

QString downloadPart(const QString &line)
{
    return line.mid(line.indexOf(QStringLiteral("↓ ")) + 2).trimmed();
}

bool showsTraffic(const QString &speed)
{
    static const QRegularExpression nonZero(QStringLiteral("[1-9]"));
    return nonZero.match(speed).hasMatch();
}

QString tr(const char *key)
{
    return velto::tr(QString::fromLatin1(key));
}

class WholeApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto::testing::ensureApp();
        ASSERT_TRUE(QFile::exists(kHost)) << kHost.toStdString();
        ASSERT_TRUE(QFile::exists(kService)) << kService.toStdString();
        if (QStandardPaths::findExecutable(QStringLiteral("ss-server")).isEmpty())
            GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
        if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
            GTEST_SKIP() << "curl is not installed";
        bool missing = false;
        const QString desktop = m_driver.startDesktop(&missing);
        if (missing)
            GTEST_SKIP() << desktop.toStdString();
        ASSERT_TRUE(desktop.isEmpty()) << desktop.toStdString();
        ASSERT_TRUE(m_commands.isValid());
        m_commands.install(QStringLiteral("networksetup"), kServiceListing);
        const QString backends = m_backends.start();
        ASSERT_TRUE(backends.isEmpty()) << backends.toStdString();
        for (const auto &[name, value] : m_backends.programEnvironment())
            m_driver.setProgramEnvironment(name, value);
        // The local proxy port is the user's setting: this run's own, in the
        // program's private preferences, never the default a ./run.sh uses.
        m_mixedPort = velto::testing::laterListenPort();
        ASSERT_NE(m_mixedPort, 0);
        const QString folder = m_driver.dataFolder(QStringLiteral("Velto"), QStringLiteral("Velto"));
        ASSERT_TRUE(QDir().mkpath(folder));
        velto::PreferenceStore preferences(folder + QStringLiteral("/preferences.json"));
        preferences.setInt(velto::settings_key::kLocalProxyPort, m_mixedPort);
        preferences.flush();
    }

    void TearDown() override
    {
        if (HasFailure())
            std::fprintf(stderr, "velto_client output:\n%s\n", qPrintable(m_driver.output()));
    }

    void shot(const char *stem)
    {
        const QString error = m_driver.screenshot(kScreenshots, QStringLiteral("e2e_") + QLatin1String(stem));
        EXPECT_TRUE(error.isEmpty()) << stem << ": " << error.toStdString();
    }

    // Presses the control named `press`, then waits for `shows`.
    void step(const QString &press, const QString &shows, std::chrono::milliseconds limit = kScreenLimit,
              AppDriver::Match pressMatch = AppDriver::Match::Exact)
    {
        const QString pressed = m_driver.press(press, pressMatch);
        ASSERT_TRUE(pressed.isEmpty()) << pressed.toStdString() << "\nshowing: "
                                      << m_driver.names().join(QStringLiteral(" | ")).toStdString();
        const QString shown = m_driver.waitFor(shows, limit);
        ASSERT_TRUE(shown.isEmpty()) << shown.toStdString() << "\nshowing: "
                                    << m_driver.names().join(QStringLiteral(" | ")).toStdString();
    }

    // Back to the home screen from any page: where a page returns to
    // depends on what opened it, so each press waits for the screen to
    // change and the next looks again.
    void backHome()
    {
        const QString back = tr("sub_back");
        for (int presses = 0; presses < kMaxPagesDeep; ++presses) {
            const QStringList before = m_driver.names();
            if (!before.contains(back))
                break;
            const QString pressed = m_driver.press(back);
            ASSERT_TRUE(pressed.isEmpty()) << pressed.toStdString();
            ASSERT_TRUE(velto::testing::waitUntil([&] { return m_driver.names() != before; }, kScreenLimit))
                << "the page did not close: " << before.join(QStringLiteral(" | ")).toStdString();
        }
        const QString home = m_driver.waitFor(tr("connected"), kScreenLimit);
        ASSERT_TRUE(home.isEmpty()) << home.toStdString();
    }

    // Starts the download through the mixed port and watches the speed line
    // until it shows traffic; returns every speed line seen and the bytes
    // that arrived.
    QStringList downloadWatchingSpeeds(const QString &before, qint64 *bytes)
    {
        QTemporaryFile sink;
        sink.open();
        QProcess curl;
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("-sS"), QStringLiteral("-o"), sink.fileName(), QStringLiteral("--limit-rate"),
                    QString::fromLatin1(kDownloadRate), QStringLiteral("--max-time"),
                    QString::number(std::chrono::seconds(kDownloadLimit).count()), QStringLiteral("-x"),
                    QStringLiteral("http://127.0.0.1:%1").arg(m_mixedPort),
                    QStringLiteral("http://localhost:%1/speedtest.bin?bytes=%2")
                        .arg(m_backends.plainPort())
                        .arg(kDownloadBytes)});
        QStringList seen;
        while (curl.state() != QProcess::NotRunning) {
            const QString line = speedLine(m_driver.names());
            if (!line.isEmpty() && (seen.isEmpty() || seen.last() != line))
                seen.append(line);
            if (line != before && showsTraffic(downloadPart(line)) && QFileInfo(sink.fileName()).size() >= kLeastDownloadBytes)
                break;
            curl.waitForFinished(int(std::chrono::milliseconds(kPollInterval).count()));
        }
        if (curl.state() != QProcess::NotRunning) {
            curl.kill();
            curl.waitForFinished(5000);
        } else if (curl.exitCode() != 0) {
            std::fprintf(stderr, "curl: %s\n", curl.readAllStandardError().constData());
        }
        *bytes = QFileInfo(sink.fileName()).size();
        return seen;
    }

    FakeCommand m_commands;
    // The names the window shows are looked up in English, the language the
    // program is started in.
    velto::testing::TestLocale m_locale{QStringLiteral("en")};
    AppDriver m_driver;
    DemoBackends m_backends;
    quint16 m_mixedPort = 0;
};

TEST_F(WholeApp, StartsIdleAndQuitsFromItsMenu)
{
    const QString launched = m_driver.launch(kHost);
    ASSERT_TRUE(launched.isEmpty()) << launched.toStdString() << "\n" << m_driver.output().toStdString();
    const QString idle = m_driver.waitFor(tr("connect_btn"), kScreenLimit);
    ASSERT_TRUE(idle.isEmpty()) << idle.toStdString();
    shot("00_start");

    const QString quit = m_driver.pressMenu({QStringLiteral("Quit Velto")});
    ASSERT_TRUE(quit.isEmpty()) << quit.toStdString();
    ASSERT_TRUE(m_driver.waitForExit(kExitLimit)) << "still running after Quit";
    EXPECT_EQ(m_driver.exitStatus(), QProcess::NormalExit) << m_driver.output().toStdString();
    EXPECT_EQ(m_driver.exitCode(), 0) << m_driver.output().toStdString();
    EXPECT_TRUE(enginesOf(m_driver.home()).isEmpty()) << "an engine outlived the application";
    for (const QString &state : proxyStates(m_commands))
        EXPECT_EQ(state, QStringLiteral("off"));
}

TEST_F(WholeApp, ConnectDownloadBrowseDisconnectQuit)
{
    const QString launched = m_driver.launch(kHost);
    ASSERT_TRUE(launched.isEmpty()) << launched.toStdString() << "\n" << m_driver.output().toStdString();

    // Idle: the connect control is there, under its own name.
    const QString idle = m_driver.waitFor(tr("connect_btn"), kScreenLimit);
    ASSERT_TRUE(idle.isEmpty()) << idle.toStdString();
    shot("01_idle");

    // Connect. A press that comes while the program still loads its
    // settings can end in the idle state again; a user presses once more.
    QString connected;
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        const QString pressed = m_driver.press(tr("connect_btn"));
        ASSERT_TRUE(pressed.isEmpty()) << pressed.toStdString();
        connected = m_driver.waitFor(tr("connected"), kConnectLimit);
        if (connected.isEmpty())
            break;
        std::fprintf(stderr, "connect attempt %d: %s\n", attempt + 1,
                     m_driver.names().join(QStringLiteral(" | ")).toUtf8().constData());
        ASSERT_TRUE(m_driver.waitFor(tr("connect_btn"), kScreenLimit).isEmpty());
    }
    ASSERT_TRUE(connected.isEmpty()) << connected.toStdString();
    shot("02_connected");
    const QList<qint64> engines = velto::testing::waitUntil([&] { return !enginesOf(m_driver.home()).isEmpty(); })
                                      ? enginesOf(m_driver.home())
                                      : QList<qint64>();
    EXPECT_FALSE(engines.isEmpty()) << "no engine process runs while connected";
    EXPECT_TRUE(proxyStates(m_commands).values().contains(QStringLiteral("on"))) << "the system proxy was never set";
    // The engine serves where this run's profile and setting put it.
    EXPECT_TRUE(listening(m_backends.controllerPort())) << "no controller on " << m_backends.controllerPort();
    EXPECT_TRUE(listening(m_mixedPort)) << "no mixed proxy on " << m_mixedPort;

    // Traffic through the mixed port shows in the speed line.
    const QString before = speedLine(m_driver.names());
    ASSERT_FALSE(before.isEmpty()) << m_driver.names().join(QStringLiteral(" | ")).toStdString();
    qint64 bytes = 0;
    const QStringList during = downloadWatchingSpeeds(before, &bytes);
    EXPECT_GE(bytes, kLeastDownloadBytes);
    bool moved = false;
    for (const QString &line : during)
        moved = moved || (line != before && showsTraffic(downloadPart(line)));
    EXPECT_TRUE(moved) << "before: " << before.toStdString() << "\nduring: " << during.join(QStringLiteral(" / ")).toStdString();
    shot("03_traffic");

    // Settings, the account dialog, the subscriptions page, the region
    // picker, and back home. The account card's name carries the account id.
    step(tr("settings"), tr("sub_page_title"));
    shot("04_settings");
    const QString accountCard = tr("acct_card_title").section(QLatin1Char('{'), 0, 0);
    step(accountCard, tr("recharge_btn"), kScreenLimit, AppDriver::Match::Prefix);
    shot("05_account");
    step(tr("close"), tr("sub_page_title"));
    EXPECT_TRUE(m_driver.waitGone(tr("recharge_btn"), kScreenLimit).isEmpty()) << "the account dialog still shows";
    // The subscriptions page opens over the home screen, so its back
    // control leads home.
    step(tr("sub_page_title"), tr("sub_groups_title"));
    EXPECT_TRUE(m_driver.waitGone(tr("region_select_title"), kScreenLimit).isEmpty()) << "the settings page still shows";
    shot("06_subscriptions");
    backHome();
    step(tr("settings"), tr("region_select_title"));
    step(tr("region_select_title"), tr("save"));
    shot("07_region_picker");
    backHome();

    // Disconnect.
    step(tr("connected"), tr("connect_btn"), kDisconnectLimit);
    shot("08_disconnected");

    // Quit from the application menu: the program ends, its engine with it,
    // and the system proxy is off.
    const QString quit = m_driver.pressMenu({QStringLiteral("Quit Velto")});
    ASSERT_TRUE(quit.isEmpty()) << quit.toStdString();
    ASSERT_TRUE(m_driver.waitForExit(kExitLimit)) << "still running after Quit";
    EXPECT_EQ(m_driver.exitStatus(), QProcess::NormalExit) << m_driver.output().toStdString();
    EXPECT_EQ(m_driver.exitCode(), 0) << m_driver.output().toStdString();
    EXPECT_TRUE(enginesOf(m_driver.home()).isEmpty()) << "an engine outlived the application";
    for (qint64 pid : engines)
        EXPECT_FALSE(QFile::exists(QStringLiteral("/proc/%1").arg(pid))) << "engine " << pid << " still runs";
    const auto states = proxyStates(m_commands);
    EXPECT_FALSE(states.isEmpty());
    for (auto it = states.cbegin(); it != states.cend(); ++it)
        EXPECT_EQ(it.value(), QStringLiteral("off")) << it.key().toStdString();
}

} // namespace
