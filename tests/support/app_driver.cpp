#include "support/app_driver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QStandardPaths>

namespace velto::testing {

namespace {

using namespace std::chrono_literals;

// How long each helper process gets to come up, and to go when asked.
constexpr auto kStartLimit = 10s;
constexpr auto kStopLimit = 3s;
// The program's window must show on the accessibility bus within this.
constexpr auto kAttachLimit = 20s;
// Answer time of the helper on top of the wait a request asks for: walking
// the window's accessible tree over the bus takes seconds on a loaded
// machine; the bound is there for a helper that hangs.
constexpr auto kHelperSlack = 15s;
constexpr char kScreen[] = "1280x900x24";
constexpr int kDisplayAttempts = 5;
constexpr int kFirstDisplay = 200;
constexpr int kDisplaySpan = 700;
const QString kAccessibilityBusLauncher = QStringLiteral("/usr/libexec/at-spi-bus-launcher");

const QString kPython = QStringLiteral("/usr/bin/python3");
const QString kHelperScript = QStringLiteral(VELTO_SOURCE_DIR "/tests/app/atspi_driver.py");

int ms(std::chrono::milliseconds d)
{
    return int(d.count());
}

// Reads one line from a starting process's stdout (Xvfb's display number,
// the bus address).
QString readFirstLine(QProcess &process, std::chrono::milliseconds limit)
{
    QElapsedTimer timer;
    timer.start();
    while (!process.canReadLine()) {
        const qint64 left = limit.count() - timer.elapsed();
        if (left <= 0 || process.state() == QProcess::NotRunning)
            return {};
        process.waitForReadyRead(int(left));
    }
    return QString::fromUtf8(process.readLine()).trimmed();
}

bool pythonHasAtspi()
{
    QProcess probe;
    probe.start(kPython, {QStringLiteral("-c"),
                          QStringLiteral("import gi; gi.require_version('Atspi', '2.0'); from gi.repository import Atspi")});
    return probe.waitForFinished(ms(kStartLimit)) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

} // namespace

AppDriver::AppDriver() = default;

AppDriver::~AppDriver()
{
    stopProcess(m_app, true);
    if (m_helper && m_helper->state() != QProcess::NotRunning) {
        m_helper->closeWriteChannel(); // the helper ends at the end of its input
        m_helper->waitForFinished(ms(kStopLimit));
    }
    stopProcess(m_helper, true);
    // The accessibility bus launcher and the registry were started by the
    // session bus on demand; they leave when it goes.
    stopProcess(m_bus, true);
    stopProcess(m_xvfb, true);
}

void AppDriver::stopProcess(std::unique_ptr<QProcess> &process, bool gentle)
{
    if (!process)
        return;
    if (process->state() != QProcess::NotRunning) {
        if (gentle) {
            process->terminate();
            process->waitForFinished(ms(kStopLimit));
        }
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(ms(kStopLimit));
        }
    }
    process.reset();
}

QString AppDriver::home() const
{
    return m_root.path() + QStringLiteral("/home");
}

QString AppDriver::dataFolder(const QString &organisation, const QString &application) const
{
    return home() + QStringLiteral("/.local/share/") + organisation + QLatin1Char('/') + application;
}

QString AppDriver::startDesktop(bool *missingTools)
{
    if (missingTools)
        *missingTools = false;
    if (!m_root.isValid())
        return QStringLiteral("no temporary folder");
    const QStringList tools = {QStringLiteral("Xvfb"), QStringLiteral("dbus-daemon")};
    for (const QString &tool : tools) {
        if (QStandardPaths::findExecutable(tool).isEmpty()) {
            if (missingTools)
                *missingTools = true;
            return tool + QStringLiteral(" is not installed");
        }
    }
    if (!QFile::exists(kAccessibilityBusLauncher)) {
        if (missingTools)
            *missingTools = true;
        return QStringLiteral("at-spi2-core is not installed");
    }
    if (!QFile::exists(kPython) || !pythonHasAtspi()) {
        if (missingTools)
            *missingTools = true;
        return QStringLiteral("python3-pyatspi is not installed");
    }
    for (const char *sub : {"/home", "/runtime", "/cache", "/tmp"})
        QDir().mkpath(m_root.path() + QLatin1String(sub));
    QFile::setPermissions(m_root.path() + QStringLiteral("/runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // Display numbers are shared by every test on the machine: a server that
    // goes at once (its number taken) is started again on another.
    QString why;
    for (int attempt = 0; attempt < kDisplayAttempts && m_display.isEmpty(); ++attempt)
        why = startDisplay();
    if (m_display.isEmpty())
        return why;
    // The session bus starts the accessibility bus on demand; both need the
    // display and the private run folder. It may start nothing else: a
    // Secret Service it started on demand would ask for a new keyring's
    // password in a window on the display and leave the application's
    // credential writes waiting.
    const QString config = writeBusConfig();
    if (config.isEmpty())
        return QStringLiteral("cannot write the private D-Bus configuration");
    m_bus = std::make_unique<QProcess>();
    m_bus->setProcessEnvironment(environment());
    m_bus->setStandardErrorFile(QProcess::nullDevice());
    m_bus->start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                                                 QStringLiteral("--print-address=1")});
    m_busAddress = readFirstLine(*m_bus, kStartLimit);
    if (m_busAddress.isEmpty())
        return QStringLiteral("the private D-Bus session did not start");

    // A Secret Service for the credential store, as on a desktop: an
    // unlocked login keyring in the private home. The daemon forks away
    // and leaves when the private bus goes.
    if (!QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty()) {
        QProcess keyring;
        keyring.setProcessEnvironment(environment());
        keyring.setStandardOutputFile(QProcess::nullDevice());
        keyring.setStandardErrorFile(QProcess::nullDevice());
        keyring.start(QStringLiteral("/bin/sh"),
                      {QStringLiteral("-c"),
                       QStringLiteral("printf %s velto-e2e | gnome-keyring-daemon --unlock --components=secrets")});
        if (!keyring.waitForFinished(ms(kStartLimit)))
            return QStringLiteral("gnome-keyring-daemon did not start");
    }

    m_helper = std::make_unique<QProcess>();
    m_helper->setProcessEnvironment(environment());
    m_helper->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_helper->start(kPython, {kHelperScript});
    if (!m_helper->waitForStarted(ms(kStartLimit)))
        return QStringLiteral("the accessibility helper did not start");
    return {};
}

QString AppDriver::startDisplay()
{
    stopProcess(m_xvfb, false);
    const QString log = m_root.path() + QStringLiteral("/xvfb.log");
    // A display number of our own, far above the ones desktops and other
    // tools take: a server elsewhere on the machine holding the same number
    // on the abstract socket would take this program's clients.
    static int attempt = 0;
    const QString number =
        QString::number(kFirstDisplay + int((QCoreApplication::applicationPid() * 37 + 101 * attempt++) % kDisplaySpan));
    m_xvfb = std::make_unique<QProcess>();
    m_xvfb->setProcessChannelMode(QProcess::SeparateChannels);
    m_xvfb->setStandardOutputFile(QProcess::nullDevice());
    m_xvfb->setStandardErrorFile(log);
    m_xvfb->start(QStringLiteral("Xvfb"), {QLatin1Char(':') + number, QStringLiteral("-screen"), QStringLiteral("0"),
                                           QString::fromLatin1(kScreen), QStringLiteral("-nolisten"),
                                           QStringLiteral("tcp")});
    // A client must get in, not only the server start.
    QLocalSocket probe;
    QElapsedTimer timer;
    timer.start();
    while (m_xvfb->state() != QProcess::NotRunning && timer.elapsed() < std::chrono::milliseconds(kStartLimit).count()) {
        probe.connectToServer(QStringLiteral("/tmp/.X11-unix/X") + number);
        if (probe.waitForConnected(1000))
            break;
        m_xvfb->waitForFinished(100);
    }
    if (probe.state() != QLocalSocket::ConnectedState || m_xvfb->state() != QProcess::Running) {
        QFile file(log);
        const QString said = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
        stopProcess(m_xvfb, false);
        return QStringLiteral("Xvfb did not start on :") + number + QStringLiteral(": ") + said;
    }
    probe.abort();
    m_display = QLatin1Char(':') + number;
    return {};
}

QString AppDriver::writeBusConfig()
{
    const QString services = m_root.path() + QStringLiteral("/dbus-services");
    QDir().mkpath(services);
    QFile service(services + QStringLiteral("/org.a11y.Bus.service"));
    if (!service.open(QIODevice::WriteOnly))
        return {};
    service.write("[D-BUS Service]\nName=org.a11y.Bus\nExec=" + kAccessibilityBusLauncher.toUtf8() + "\n");
    service.close();
    const QString path = m_root.path() + QStringLiteral("/dbus-session.conf");
    QFile config(path);
    if (!config.open(QIODevice::WriteOnly))
        return {};
    const QString text = QStringLiteral(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:dir=%1</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <servicedir>%2</servicedir>\n"
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n")
                             .arg(m_root.path() + QStringLiteral("/runtime"), services);
    config.write(text.toUtf8());
    return path;
}

QProcessEnvironment AppDriver::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString root = m_root.path();
    env.insert(QStringLiteral("HOME"), home());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), home() + QStringLiteral("/.local/state"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("TMPDIR"), root + QStringLiteral("/tmp"));
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // Never the developer's own session: the private one, or none yet.
    if (m_busAddress.isEmpty())
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    else
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Qt serves the accessibility bus only when a screen reader asks, or
    // when told to; the helper is the screen reader here.
    env.insert(QStringLiteral("QT_ACCESSIBILITY"), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    env.remove(QStringLiteral("NO_AT_BRIDGE"));
    // The accessible names the tests look for are the English texts.
    env.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("en_US.UTF-8"));
    env.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en"));
    return env;
}

void AppDriver::setProgramEnvironment(const QString &name, const QString &value)
{
    m_programEnvironment.insert(name, value);
}

QString AppDriver::launch(const QString &program, const QStringList &arguments)
{
    if (!m_helper)
        return QStringLiteral("the desktop is not started");
    m_app = std::make_unique<QProcess>();
    QProcessEnvironment env = environment();
    env.insert(m_programEnvironment);
    m_app->setProcessEnvironment(env);
    // A file, not a pipe: nobody drains a pipe while the test waits on the
    // helper, and a chatty program would stall on a full one.
    m_appLog = m_root.path() + QStringLiteral("/program.log");
    m_app->setStandardOutputFile(m_appLog);
    m_app->setStandardErrorFile(m_appLog, QIODevice::Append);
    m_app->start(program, arguments);
    if (!m_app->waitForStarted(ms(kStartLimit)))
        return program + QStringLiteral(" did not start: ") + m_app->errorString();
    QJsonObject attach{{QStringLiteral("op"), QStringLiteral("attach")},
                       {QStringLiteral("pid"), qint64(m_app->processId())},
                       {QStringLiteral("timeout_ms"), qint64(std::chrono::milliseconds(kAttachLimit).count())}};
    return requestError(attach, kAttachLimit);
}

qint64 AppDriver::pid() const
{
    return m_app ? m_app->processId() : 0;
}

bool AppDriver::isRunning() const
{
    return m_app && m_app->state() != QProcess::NotRunning;
}

bool AppDriver::waitForExit(std::chrono::milliseconds limit)
{
    if (!m_app)
        return true;
    if (m_app->state() != QProcess::NotRunning)
        m_app->waitForFinished(ms(limit));
    return m_app->state() == QProcess::NotRunning;
}

QProcess::ExitStatus AppDriver::exitStatus() const
{
    return m_app ? m_app->exitStatus() : QProcess::CrashExit;
}

int AppDriver::exitCode() const
{
    return m_app ? m_app->exitCode() : -1;
}

QString AppDriver::output()
{
    QFile file(m_appLog);
    if (m_appLog.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

QJsonObject AppDriver::request(const QJsonObject &body, std::chrono::milliseconds limit)
{
    auto failure = [](const QString &why) {
        return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), why}};
    };
    if (!m_helper || m_helper->state() != QProcess::Running)
        return failure(QStringLiteral("the accessibility helper is not running"));
    // Each request carries its own number: the answer of a request given up
    // on arrives later and must not be taken for the answer of the next.
    const qint64 id = ++m_lastRequestId;
    QJsonObject numbered = body;
    numbered.insert(QStringLiteral("id"), id);
    m_helper->write(QJsonDocument(numbered).toJson(QJsonDocument::Compact) + '\n');
    m_helper->waitForBytesWritten(ms(kStartLimit));
    const auto total = limit + kHelperSlack;
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        while (!m_helper->canReadLine()) {
            const qint64 left = total.count() - timer.elapsed();
            if (left <= 0 || m_helper->state() != QProcess::Running)
                return failure(QStringLiteral("no answer from the accessibility helper"));
            m_helper->waitForReadyRead(int(left));
        }
        const QJsonDocument answer = QJsonDocument::fromJson(m_helper->readLine());
        if (!answer.isObject())
            return failure(QStringLiteral("unreadable answer from the accessibility helper"));
        if (answer.object().value(QStringLiteral("id")).toInteger() == id)
            return answer.object();
        // A late answer to a request given up on: passed over.
    }
}

QString AppDriver::requestError(const QJsonObject &body, std::chrono::milliseconds limit)
{
    const QJsonObject answer = request(body, limit);
    if (answer.value(QStringLiteral("ok")).toBool())
        return {};
    const QString why = answer.value(QStringLiteral("error")).toString();
    return why.isEmpty() ? QStringLiteral("failed") : why;
}

QString AppDriver::waitFor(const QString &name, std::chrono::milliseconds limit, Match match)
{
    return requestError({{QStringLiteral("op"), QStringLiteral("wait")},
                         {QStringLiteral("name"), name},
                         {QStringLiteral("prefix"), match == Match::Prefix},
                         {QStringLiteral("timeout_ms"), qint64(limit.count())}},
                        limit);
}

QString AppDriver::waitGone(const QString &name, std::chrono::milliseconds limit)
{
    return requestError({{QStringLiteral("op"), QStringLiteral("gone")},
                         {QStringLiteral("name"), name},
                         {QStringLiteral("timeout_ms"), qint64(limit.count())}},
                        limit);
}

QString AppDriver::press(const QString &name, Match match)
{
    return requestError({{QStringLiteral("op"), QStringLiteral("press")},
                         {QStringLiteral("name"), name},
                         {QStringLiteral("prefix"), match == Match::Prefix}},
                        0ms);
}

QString AppDriver::pressMenu(const QStringList &path)
{
    return requestError({{QStringLiteral("op"), QStringLiteral("menu")},
                         {QStringLiteral("path"), QJsonArray::fromStringList(path)}},
                        0ms);
}

QStringList AppDriver::names()
{
    const QJsonObject answer = request({{QStringLiteral("op"), QStringLiteral("names")}}, 0ms);
    QStringList out;
    for (const auto &value : answer.value(QStringLiteral("names")).toArray())
        out.append(value.toString());
    return out;
}

QString AppDriver::screenshot(const QString &dir, const QString &stem)
{
    const QString raw = m_root.path() + QStringLiteral("/shot.raw");
    const QString error = requestError({{QStringLiteral("op"), QStringLiteral("shot")}, {QStringLiteral("path"), raw}}, 0ms);
    if (!error.isEmpty())
        return error;
    QFile file(raw);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("no pixels written");
    const QList<QByteArray> header = file.readLine().trimmed().split(' ');
    const QByteArray pixels = file.readAll();
    if (header.size() != 3)
        return QStringLiteral("unreadable pixels");
    const int width = header[0].toInt();
    const int height = header[1].toInt();
    const int stride = header[2].toInt();
    if (width <= 0 || height <= 0 || stride < width * 4 || pixels.size() < qsizetype(stride) * height)
        return QStringLiteral("unreadable pixels");
    // The display is 24 bits deep: the padding byte is not alpha.
    const QImage image = QImage(reinterpret_cast<const uchar *>(pixels.constData()), width, height, stride,
                                QImage::Format_RGB32)
                             .copy();
    const QRgb first = image.pixel(0, 0);
    bool uniform = true;
    for (int y = 0; y < height && uniform; y += 4)
        for (int x = 0; x < width && uniform; x += 4)
            uniform = image.pixel(x, y) == first;
    if (uniform)
        return QStringLiteral("the window is one flat colour (nothing painted)");
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + stem + QStringLiteral(".png");
    if (!image.save(path))
        return QStringLiteral("cannot write ") + path;
    return {};
}

} // namespace velto::testing
