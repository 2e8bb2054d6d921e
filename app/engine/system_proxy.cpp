#include "app/engine/system_proxy.h"

#include "app/platform/log.h"
#include "app/platform/preference_store.h"
#include "app/platform/process_runner.h"
#include "app/platform/velto_error.h"

#include <QCoroSignal>

namespace velto {

namespace {

const QString kLoopbackHost = QStringLiteral("127.0.0.1");

QString commandName()
{
    return QString::fromLatin1(SystemProxy::kCommand);
}

QStringList listArguments()
{
    return {QStringLiteral("-listallnetworkservices")};
}

// Exit codes and output of the commands are not examined; only a command
// that could not run (or hung) ends the toggle.
bool couldNotRun(const ProcessResult &result)
{
    return !result.started() || result.outcome == ProcessResult::Outcome::TimedOut;
}

// The note outlives a crash of the application; a failure to write it only
// costs the clean-up at the next start, so it is logged and not passed on.
void noteLeftOn(bool on)
{
    try {
        auto &prefs = PreferenceStore::instance();
        const QString key = QString::fromLatin1(SystemProxy::kLeftOnKey);
        if (on)
            prefs.setBool(key, true);
        else
            prefs.remove(key);
    } catch (const std::exception &e) {
        vlog("PROXY", QStringLiteral("cannot note the system proxy state: %1").arg(errorMessage(e)));
    }
}

} // namespace

bool SystemProxy::leftOnByEarlierRun()
{
    try {
        return PreferenceStore::instance().getBool(QString::fromLatin1(kLeftOnKey)).value_or(false);
    } catch (const std::exception &) {
        return false;
    }
}

SystemProxy::SystemProxy(QObject *parent)
    : QObject(parent)
{
}

bool SystemProxy::isEnabledNetworkService(const QString &line)
{
    return !line.isEmpty() && !line.startsWith(QStringLiteral("An asterisk"))
        && !line.startsWith(QLatin1Char('*'));
}

QStringList SystemProxy::enabledServices(const QString &listing)
{
    QStringList services;
    for (const QString &raw : listing.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (isEnabledNetworkService(line))
            services.append(line);
    }
    return services;
}

QList<QStringList> SystemProxy::commandsFor(const QString &service, bool on, int port)
{
    if (on) {
        const QString portText = QString::number(port);
        return {
            {QStringLiteral("-setwebproxy"), service, kLoopbackHost, portText},
            {QStringLiteral("-setsecurewebproxy"), service, kLoopbackHost, portText},
            {QStringLiteral("-setsocksfirewallproxy"), service, kLoopbackHost, portText},
            {QStringLiteral("-setwebproxystate"), service, QStringLiteral("on")},
            {QStringLiteral("-setsecurewebproxystate"), service, QStringLiteral("on")},
            {QStringLiteral("-setsocksfirewallproxystate"), service, QStringLiteral("on")},
        };
    }
    return {
        {QStringLiteral("-setwebproxystate"), service, QStringLiteral("off")},
        {QStringLiteral("-setsecurewebproxystate"), service, QStringLiteral("off")},
        {QStringLiteral("-setsocksfirewallproxystate"), service, QStringLiteral("off")},
    };
}

QCoro::Task<> SystemProxy::setSystemProxy(bool on, int port)
{
    m_lastRequestedOn = on;
    const quint64 ticket = m_nextTicket++;
    while (ticket != m_serving)
        co_await qCoro(this, &SystemProxy::turnFinished);

    // Whatever happens below, the next toggle in line gets its turn, and an
    // "off" that ran clears the note of an "on".
    struct TurnRelease {
        SystemProxy *proxy;
        bool on;
        ~TurnRelease()
        {
            if (!on)
                noteLeftOn(false);
            ++proxy->m_serving;
            Q_EMIT proxy->turnFinished();
        }
    } release{this, on};
    if (on)
        noteLeftOn(true);

    const ProcessResult listing = co_await ProcessRunner::run(commandName(), listArguments(), kCommandLimit);
    if (couldNotRun(listing)) {
        vlog("PROXY", QStringLiteral("system proxy unchanged: %1 unavailable (%2)")
                          .arg(commandName(), listing.errorText));
        co_return;
    }
    for (const QString &service : enabledServices(listing.outputText())) {
        for (const QStringList &arguments : commandsFor(service, on, port)) {
            const ProcessResult step = co_await ProcessRunner::run(commandName(), arguments, kCommandLimit);
            if (couldNotRun(step)) {
                vlog("PROXY", QStringLiteral("system proxy toggle stopped: %1").arg(step.errorText));
                co_return;
            }
        }
    }
}

void SystemProxy::switchOffBlocking()
{
    m_lastRequestedOn = false;
    struct NoteCleared {
        ~NoteCleared() { noteLeftOn(false); }
    } cleared;
    const ProcessResult listing = ProcessRunner::runBlocking(commandName(), listArguments(), kCommandLimit);
    if (couldNotRun(listing))
        return;
    for (const QString &service : enabledServices(listing.outputText())) {
        for (const QStringList &arguments : commandsFor(service, false, 0)) {
            if (couldNotRun(ProcessRunner::runBlocking(commandName(), arguments, kCommandLimit)))
                return;
        }
    }
}

} // namespace velto
