#include "support/app_driver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>

namespace velto::testing {

namespace {

using namespace std::chrono_literals;

// How long each helper process gets to come up, and to go when asked.
constexpr auto kStartLimit = 10s;
constexpr auto kStopLimit = 3s;
// The program's window must show on the accessibility bus within this.
constexpr auto kAttachLimit = 20s;
// Answer time of the helper on top of the wait a request asks for.
constexpr auto kHelperSlack = 5s;
constexpr char kScreen[] = "1280x900x24";
// Read by gnome-keyring-daemon --unlock: it unlocks (or creates) the login
// keyring of the private home.
constexpr char kKeyringPassword[] = "velto-e2e";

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
    stopProcess(m_keyring, true);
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
    if (!QFile::exists(kPython) || !pythonHasAtspi()) {
        if (missingTools)
            *missingTools = true;
        return QStringLiteral("python3-pyatspi is not installed");
    }
    for (const char *sub : {"/home", "/runtime", "/cache", "/tmp"})
        QDir().mkpath(m_root.path() + QLatin1String(sub));
    QFile::setPermissions(m_root.path() + QStringLiteral("/runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // -displayfd picks a free display number and prints it once the server
    // accepts clients.
    m_xvfb = std::make_unique<QProcess>();
    m_xvfb->setProcessChannelMode(QProcess::SeparateChannels);
    m_xvfb->setStandardErrorFile(QProcess::nullDevice());
    m_xvfb->start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                           QStringLiteral("0"), QString::fromLatin1(kScreen), QStringLiteral("-nolisten"),
                                           QStringLiteral("tcp")});
    const QString number = readFirstLine(*m_xvfb, kStartLimit);
    if (number.isEmpty())
        return QStringLiteral("Xvfb did not start");
    m_display = QLatin1Char(':') + number;

    // The session bus starts the accessibility bus on demand; both need the
    // display and the private run folder.
    m_bus = std::make_unique<QProcess>();
    m_bus->setProcessEnvironment(environment());
    m_bus->setStandardErrorFile(QProcess::nullDevice());
    m_bus->start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    m_busAddress = readFirstLine(*m_bus, kStartLimit);
    if (m_busAddress.isEmpty())
        return QStringLiteral("the private D-Bus session did not start");

    // A Secret Service for the credential store, as on a desktop; without
    // one the application falls back to its preference file, which is fine.
    if (!QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty()) {
        m_keyring = std::make_unique<QProcess>();
        m_keyring->setProcessEnvironment(environment());
        m_keyring->setStandardOutputFile(QProcess::nullDevice());
        m_keyring->setStandardErrorFile(QProcess::nullDevice());
        m_keyring->start(QStringLiteral("gnome-keyring-daemon"),
                         {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        if (m_keyring->waitForStarted(ms(kStartLimit))) {
            m_keyring->write(kKeyringPassword);
            m_keyring->closeWriteChannel();
        }
    }

    m_helper = std::make_unique<QProcess>();
    m_helper->setProcessEnvironment(environment());
    m_helper->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_helper->start(kPython, {kHelperScript});
    if (!m_helper->waitForStarted(ms(kStartLimit)))
        return QStringLiteral("the accessibility helper did not start");
    return {};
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

QString AppDriver::launch(const QString &program, const QStringList &arguments)
{
    if (!m_helper)
        return QStringLiteral("the desktop is not started");
    m_app = std::make_unique<QProcess>();
    m_app->setProcessEnvironment(environment());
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
    m_helper->write(QJsonDocument(body).toJson(QJsonDocument::Compact) + '\n');
    m_helper->waitForBytesWritten(ms(kStartLimit));
    const auto total = limit + kHelperSlack;
    QElapsedTimer timer;
    timer.start();
    while (!m_helper->canReadLine()) {
        const qint64 left = total.count() - timer.elapsed();
        if (left <= 0 || m_helper->state() != QProcess::Running)
            return failure(QStringLiteral("no answer from the accessibility helper"));
        m_helper->waitForReadyRead(int(left));
    }
    const QJsonDocument answer = QJsonDocument::fromJson(m_helper->readLine());
    if (!answer.isObject())
        return failure(QStringLiteral("unreadable answer from the accessibility helper"));
    return answer.object();
}

QString AppDriver::requestError(const QJsonObject &body, std::chrono::milliseconds limit)
{
    const QJsonObject answer = request(body, limit);
    if (answer.value(QStringLiteral("ok")).toBool())
        return {};
    const QString why = answer.value(QStringLiteral("error")).toString();
    return why.isEmpty() ? QStringLiteral("failed") : why;
}

QString AppDriver::waitFor(const QString &name, std::chrono::milliseconds limit)
{
    return requestError({{QStringLiteral("op"), QStringLiteral("wait")},
                         {QStringLiteral("name"), name},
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

QString AppDriver::press(const QString &name)
{
    return requestError({{QStringLiteral("op"), QStringLiteral("press")}, {QStringLiteral("name"), name}}, 0ms);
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
