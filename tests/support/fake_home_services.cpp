/*
 * Plays the home state's engine and its controller for tests, as coroutines that pause at numbered
 * gates. A call waits in passGate, which records it and either yields one turn of the event loop
 * or, at the chosen number, waits for the released signal. Start and stop share the running and
 * starting flags and a stop counter, by which a start learns that it was cut short. Results that
 * depend on the world are worked out after the gate, so what a test changes while a call is held
 * shows in its answer.
 */
#include "support/fake_home_services.h"

#include "app/connection/exit_modes.h"
#include "app/platform/velto_error.h"

#include <QCoroSignal>
#include <QTimer>
#include <algorithm>
#include <coroutine>

namespace velto::testing {

namespace {

// Resumes on a later turn, so that every gate lets other work interleave
// the way a real wait does.
struct LaterTurn {
    QObject *context;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const
    {
        // The queued call belongs to `context`: if that object is destroyed first, the coroutine
        // is not resumed.
        QMetaObject::invokeMethod(context, [h] { h.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

} // namespace

NodeRecord fakeNode(const std::string &server, int port, const std::string &country, const std::string &source,
                    bool fallback)
{
    // Server "a" in "DE" gets the tag "DE-a", or "FB-DE-a" as a fallback. The "is_fallback" key is
    // absent, not false, on other nodes.
    NodeRecord n{{"tag", (fallback ? "FB-" : "") + country + "-" + server},
                 {"protocol", "shadowsocks"},
                 {"server", server},
                 {"server_port", port},
                 {"cipher", "aes-128-gcm"},
                 {"uuid", "secret-" + server},
                 {"country_code", country},
                 {"source_type", source}};
    if (fallback)
        n["is_fallback"] = true;
    return n;
}

FakeHomeWorld::FakeHomeWorld()
{
    reachable = [](const QString &) { return true; };
    paidEntitlement = true;
    gate = [this](QString name) { return passGate(std::move(name)); };
}

FakeHomeWorld::~FakeHomeWorld()
{
    // A held call must not wait for ever on a world that is gone.
    m_holdAt = -1;
    if (m_holding)
        release();
}

void FakeHomeWorld::resetGates()
{
    m_passed = 0;
    // Gate numbers start at 1, so -1 matches none.
    m_holdAt = -1;
}

void FakeHomeWorld::release()
{
    // Cleared before the signal, so that code resumed by it no longer sees a held gate.
    m_holding = false;
    emit released();
}

QCoro::Task<> FakeHomeWorld::passGate(QString name)
{
    // Numbered before any suspension, so gates count in the order they are reached, even when
    // several calls wait at once.
    const int number = ++m_passed;
    calls << QStringLiteral("gate:%1:%2").arg(number).arg(name);
    if (number == m_holdAt) {
        m_holding = true;
        m_heldName = name;
        co_await qCoro(this, &FakeHomeWorld::released);
        co_return;
    }
    co_await LaterTurn{this};
}

void FakeHomeWorld::sendStatus(EngineState status)
{
    for (const Listener &listener : m_listeners) {
        if (!listener.context)
            continue;
        // The callback is copied into the event, so a listener that unsubscribes before the event
        // runs does not leave it dangling, but is still called.
        QMetaObject::invokeMethod(
            listener.context, [callback = listener.callback, status] { callback(status); }, Qt::QueuedConnection);
    }
}

void FakeHomeWorld::exitEngine()
{
    if (!engineRunning)
        return;
    engineRunning = false;
    sendStatus(EngineState::Stopped);
}

QCoro::Task<bool> FakeHomeWorld::start(ScopeGuard guard)
{
    ++startsInFlight;
    mostStartsInFlight = std::max(mostStartsInFlight, startsInFlight);
    // Lowers the count on every way out, including the early returns and the throw.
    struct Done {
        int &count;
        ~Done() { --count; }
    } done{startsInFlight};
    // As the engine service: what runs goes first, then the new engine.
    co_await stop();
    co_await passGate(QStringLiteral("engine-start"));
    // The run may have gone stale while it waited at the gate, so the guard is asked again after
    // each wait.
    if (guard.isStale())
        co_return false;  // never an engine for a run nobody wants
    sendStatus(EngineState::Starting);
    proxyLog << QStringLiteral("on");
    engineStarting = true;
    // Taken after this start's own stop(), which raised the counter too. If it reads 3 here and 4
    // after the window, another stop came in between.
    const int stopsBefore = m_stops;
    co_await passGate(QStringLiteral("engine-start-window"));
    engineStarting = false;
    if (m_stops != stopsBefore) {
        // Stopped inside its start window: the stop reported it; the start
        // completes with false, touching nothing more.
        co_return false;
    }
    if (guard.isStale()) {
        // As the engine service: a run that ended in the start window gets
        // no engine; the one coming up is stopped again.
        proxyLog << QStringLiteral("off");
        sendStatus(EngineState::Stopped);
        co_return false;
    }
    if (engineExitsAtStart) {
        // Cleared before the throw, so one setting fails one start and a retry can succeed.
        engineExitsAtStart = false;
        sendStatus(EngineState::Stopped);
        throw VeltoError(QStringLiteral("Engine failed to start (code=1)."));
    }
    engineRunning = true;
    ++enginesStarted;
    // A fresh engine runs its document's default member.
    selector = QStringLiteral("outbound-public");
    sendStatus(EngineState::Started);
    co_return true;
}

QCoro::Task<> FakeHomeWorld::stop()
{
    proxyLog << QStringLiteral("off");
    ++m_stops;
    // A stop with nothing to end still logs "off" and raises the counter, but reports no status.
    // The flags fall before the gate, so a second stop arriving while this one waits returns at
    // once and "Stopped" is not sent twice.
    const bool wasRunning = engineRunning || engineStarting;
    engineRunning = false;
    engineStarting = false;
    if (!wasRunning)
        co_return;
    sendStatus(EngineState::Stopping);
    co_await passGate(QStringLiteral("engine-stop"));
    sendStatus(EngineState::Stopped);
}

HomeStateServices FakeHomeWorld::services()
{
    // Not owned: the world outlives the state, as its engine calls need.
    HomeStateServices s = wire(std::shared_ptr<HomeServiceFakes>(std::shared_ptr<void>(), this));

    EngineCalls &e = s.engineCalls;
    e.start = [this](QString, int, EngineSession, ScopeGuard guard, std::shared_ptr<CancelToken>) {
        return start(std::move(guard));
    };
    e.stop = [this] { return stop(); };
    e.subscribe = [this](QObject *context, std::function<void(EngineState)> listener) {
        // Ids only grow, so a late unsubscribe cannot remove a newer listener.
        const int id = m_nextListener++;
        m_listeners.push_back({id, context, std::move(listener)});
        return id;
    };
    e.unsubscribe = [this](int id) {
        std::erase_if(m_listeners, [id](const Listener &l) { return l.id == id; });
    };
    e.isRunning = [this] { return engineRunning || engineStarting; };
    e.version = [this](EngineSession, EngineCalls::Ms) { return versionCall(); };
    e.putSelector = [this](EngineSession, QString group, EngineCalls::Ms) { return putSelectorCall(std::move(group)); };
    e.memberInUse = [this](EngineSession, QString, EngineCalls::Ms) { return memberInUseCall(); };
    e.groupDelays = [this](EngineSession, QString, EngineCalls::Ms) { return groupDelaysCall(); };
    e.checkThroughTunnel = [this](int, QString, EngineCalls::Ms) { return checkCall(); };
    e.sleep = [this](EngineCalls::Ms) { return sleepCall(); };
    return s;
}

// Answers true even with no engine running; a test changes the timing here, not the result.
QCoro::Task<bool> FakeHomeWorld::versionCall()
{
    co_await passGate(QStringLiteral("controller-version"));
    co_return true;
}

QCoro::Task<bool> FakeHomeWorld::putSelectorCall(QString group)
{
    co_await passGate(QStringLiteral("controller-put:") + group);
    // If the engine stopped while the call was held, the selector keeps its old member and the
    // call reports false.
    if (engineRunning)
        selector = group;
    co_return engineRunning;
}

QCoro::Task<QString> FakeHomeWorld::memberInUseCall()
{
    co_await passGate(QStringLiteral("controller-now"));
    co_return QString(memberNow);
}

QCoro::Task<std::optional<Json>> FakeHomeWorld::groupDelaysCall()
{
    co_await passGate(QStringLiteral("controller-delays"));
    // An empty table counts as a failed measurement, not as a result without members.
    if (!engineRunning || groupDelays.empty())
        co_return std::nullopt;
    co_return std::optional<Json>(groupDelays);
}

QCoro::Task<std::optional<int>> FakeHomeWorld::checkCall()
{
    co_await passGate(QStringLiteral("check"));
    // Asks about the selector as it stands now, so a switch made during the wait decides the
    // answer; 42 is a fixed delay.
    if (engineRunning && reachable(selector))
        co_return std::optional<int>(42);
    co_return std::nullopt;
}

QCoro::Task<> FakeHomeWorld::sleepCall()
{
    // The requested duration is ignored: the pause ends as soon as its gate lets it through, which
    // keeps retry loops quick.
    co_await passGate(QStringLiteral("pause"));
}

} // namespace velto::testing
