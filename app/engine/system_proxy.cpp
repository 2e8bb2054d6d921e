#include "app/engine/system_proxy.h"

#include "app/platform/log.h"
#include "app/platform/preference_store.h"
#include "app/platform/process_runner.h"
#include "app/platform/velto_error.h"

#include <QDeadlineTimer>
#include <QCoroSignal>

#include <algorithm>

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
    const quint64 ticket = m_nextTicket++;
    while (ticket != m_serving)
        co_await qCoro(this, &SystemProxy::turnFinished);

    // Whatever happens below, the next toggle in line gets its turn.
    struct TurnRelease {
        SystemProxy *proxy;
        ~TurnRelease() { proxy->passTurn(); }
    } release{this};
    // Quit has switched the proxy off (or is doing so): nothing changes it now.
    if (m_closed)
        co_return;
    co_await runToggle(on, port, kCommandLimit);
}

QCoro::Task<> SystemProxy::runToggle(bool on, int port, std::chrono::milliseconds commandLimit)
{
    if (on)
        noteLeftOn(true);
    // Once quit has begun, a command may hold it up only so long.
    auto limit = [this, commandLimit] { return m_closed ? std::min(commandLimit, kQuitCommandLimit) : commandLimit; };

    const ProcessResult listing = co_await ProcessRunner::run(commandName(), listArguments(), limit());
    if (couldNotRun(listing)) {
        vlog("PROXY", QStringLiteral("system proxy unchanged: %1 unavailable (%2)")
                          .arg(commandName(), listing.errorText));
        // Without the command nothing was ever switched on; one that hung
        // may have, and the note stays for the next start.
        if (!on && !listing.started() && !mayBeOn())
            noteLeftOn(false);
        co_return;
    }
    for (const QString &service : enabledServices(listing.outputText())) {
        for (const QStringList &arguments : commandsFor(service, on, port)) {
            // Quit switches everything off: an "on" under way goes no further.
            if (on && m_closed) {
                vlog("PROXY", QStringLiteral("switching the system proxy on cut short by quit"));
                co_return;
            }
            noteStateCommand(arguments, State::Unknown);
            const ProcessResult step = co_await ProcessRunner::run(commandName(), arguments, limit());
            if (couldNotRun(step)) {
                vlog("PROXY", QStringLiteral("system proxy toggle stopped: %1").arg(step.errorText));
                co_return;
            }
            noteStateCommand(arguments, step.succeeded() ? (on ? State::On : State::Off) : State::Unknown);
        }
    }
    // The note goes only once nothing this run switched on may still be on.
    if (!on && !mayBeOn())
        noteLeftOn(false);
}

QCoro::Task<> SystemProxy::switchOffForQuit()
{
    m_closed = true;
    // The toggle in flight ends first (an "on" stops before its next
    // command; an "off" goes on, within the quit's limit per command), and
    // those waiting end at once; a command that hangs is not waited for.
    const quint64 ticket = m_nextTicket++;
    const QDeadlineTimer deadline(kQuitCommandLimit);
    bool ownTurn = true;
    while (ticket != m_serving) {
        if (deadline.hasExpired()) {
            vlog("PROXY", QStringLiteral("a system proxy command still runs at quit; switching off regardless"));
            ownTurn = false;
            m_abandonedTurns.insert(ticket);
            break;
        }
        co_await qCoro(this, &SystemProxy::turnFinished,
                       std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 1)));
    }
    struct TurnRelease {
        SystemProxy *proxy;
        bool own;
        ~TurnRelease()
        {
            if (own)
                proxy->passTurn();
        }
    } release{this, ownTurn};
    if (!mayBeOn() && !leftOnByEarlierRun())
        co_return;
    vlog("PROXY", QStringLiteral("switching the system proxy off at quit"));
    co_await runToggle(false, 0, kQuitCommandLimit);
}

void SystemProxy::passTurn()
{
    ++m_serving;
    while (m_abandonedTurns.erase(m_serving) > 0)
        ++m_serving;
    Q_EMIT turnFinished();
}

bool SystemProxy::mayBeOn() const
{
    for (const auto &kinds : m_states) {
        for (State state : kinds) {
            if (state != State::Off)
                return true;
        }
    }
    return false;
}

SystemProxy::State SystemProxy::state(const QString &service, Kind kind) const
{
    const auto found = m_states.constFind(service);
    return found == m_states.cend() ? State::Off : (*found)[size_t(kind)];
}

void SystemProxy::noteStateCommand(const QStringList &arguments, State state)
{
    if (arguments.size() < 2)
        return;
    const QString &command = arguments.first();
    int kind = -1;
    if (command == QLatin1String("-setwebproxystate"))
        kind = int(Kind::Web);
    else if (command == QLatin1String("-setsecurewebproxystate"))
        kind = int(Kind::SecureWeb);
    else if (command == QLatin1String("-setsocksfirewallproxystate"))
        kind = int(Kind::Socks);
    if (kind < 0)
        return;
    auto found = m_states.find(arguments.at(1));
    if (found == m_states.end())
        found = m_states.insert(arguments.at(1), {State::Off, State::Off, State::Off});
    (*found)[size_t(kind)] = state;
}

} // namespace velto
