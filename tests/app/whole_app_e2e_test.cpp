// The whole application as a user runs it: the real host program on a
// virtual display, against the local control-plane service program, the
// stand-in engine beside the host and local shadowsocks servers, with a
// recording `networksetup` on PATH. The test works the window only through
// the controls' accessible names, as assistive software would, and keeps a
// screenshot of every step under <build>/screenshots.
#include "app/core/locale_controller.h"
#include "app/core/text_table.h"
#include "app/engine/engine_constants.h"
#include "support/app_driver.h"
#include "support/dev_service_fixture.h"
#include "support/fake_command.h"
#include "support/test_environment.h"

#include <QDir>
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

// The compiled `local` profile's endpoints: the two control-plane bases and
// the plain check / speed-test port, all on loopback.
const QList<quint16> kServicePorts = {18441, 18442, 18480};
constexpr char kDownloadUrl[] = "http://localhost:18480/speedtest.bin?bytes=%1";

bool listening(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return socket.waitForConnected(200);
}

bool waitListening(quint16 port, std::chrono::milliseconds limit)
{
    QElapsedTimer timer;
    timer.start();
    while (!listening(port)) {
        if (timer.elapsed() > limit.count())
            return false;
        QThread::msleep(50);
    }
    return true;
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

// The service program and one ss-server per live demo node, as ./run.sh
// starts them; every process ends with the object.
class DemoBackends {
public:
    ~DemoBackends()
    {
        for (auto &p : m_processes)
            stop(*p);
    }

    QString start()
    {
        for (quint16 port : kServicePorts)
            if (listening(port))
                return QStringLiteral("port %1 is taken (is ./run.sh running?)").arg(port);
        // The program is started as a user starts it, on the default mixed
        // port: a proxy already there would answer for the engine.
        if (listening(quint16(velto::engine::kDefaultMixedPort)))
            return QStringLiteral("the mixed port %1 is taken (is ./run.sh running?)").arg(velto::engine::kDefaultMixedPort);
        auto service = std::make_unique<QProcess>();
        service->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service->setStandardOutputFile(QProcess::nullDevice());
        service->start(kService, {});
        m_processes.push_back(std::move(service));
        for (quint16 port : kServicePorts)
            if (!waitListening(port, kServiceUp))
                return QStringLiteral("velto_dev_service did not listen on %1").arg(port);

        QFile file(kCatalogue);
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read ") + kCatalogue;
        const QJsonArray nodes = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("nodes")).toArray();
        QSet<int> started;
        for (const auto &value : nodes) {
            const QJsonObject node = value.toObject();
            const int port = node.value(QStringLiteral("server_port")).toInt();
            if (node.value(QStringLiteral("protocol")).toString() != QLatin1String("shadowsocks")
                || node.value(QStringLiteral("server")).toString() != QLatin1String("127.0.0.1")
                || (port >= kDeadPortsFirst && port <= kDeadPortsLast) || started.contains(port))
                continue;
            if (listening(quint16(port)))
                return QStringLiteral("node port %1 is taken (is ./run.sh running?)").arg(port);
            auto ss = std::make_unique<QProcess>();
            ss->setStandardOutputFile(QProcess::nullDevice());
            ss->setStandardErrorFile(QProcess::nullDevice());
            ss->start(QStringLiteral("ss-server"),
                      {QStringLiteral("-s"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(port),
                       QStringLiteral("-k"), node.value(QStringLiteral("uuid")).toString(), QStringLiteral("-m"),
                       node.value(QStringLiteral("cipher")).toString()});
            if (!ss->waitForStarted(int(std::chrono::milliseconds(kServiceUp).count())))
                return QStringLiteral("ss-server did not start");
            m_processes.push_back(std::move(ss));
            started.insert(port);
        }
        for (int port : started)
            if (!waitListening(quint16(port), kServiceUp))
                return QStringLiteral("ss-server did not listen on %1").arg(port);
        if (started.isEmpty())
            return QStringLiteral("the demo catalogue has no live node");
        return {};
    }

private:
    std::vector<std::unique_ptr<QProcess>> m_processes;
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
        // The names the window shows are looked up in English, the language
        // the program is started in.
        velto::LocaleController::instance().setLanguageChoiceSilently(QStringLiteral("en"));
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
                    QString::fromLatin1(kDownloadUrl).arg(kDownloadBytes)});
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
    AppDriver m_driver;
    DemoBackends m_backends;
    const int m_mixedPort = velto::engine::kDefaultMixedPort;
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
