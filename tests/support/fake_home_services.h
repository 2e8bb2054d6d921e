#pragma once

#include "app/connection/home_state.h"
#include "app/connection/home_state_services.h"
#include "app/core/node_record.h"
#include "support/home_service_fakes.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace velto::testing {

// The home state's services and engine as tests see them: every answer
// comes from a table, every call is recorded (HomeServiceFakes), and every
// call a run waits on passes a numbered gate first. A test counts the gates
// a run reaches, then holds a run at any one of them and acts (disconnects,
// presses connect) while it waits there.
//
// The engine stand-in behaves as the engine service does: a start first
// stops what runs, switches the proxy on and reports "Starting" and, after
// its start window (a gate of its own), "Started"; a stop switches the proxy
// off and stops the engine running or being started, whose start then fails
// like an engine that exited in its window. A start for a stale run starts
// nothing. Status events reach listeners on a later turn.
class FakeHomeWorld : public QObject, public HomeServiceFakes {
    Q_OBJECT
public:
    FakeHomeWorld();
    ~FakeHomeWorld() override;

    // The services wired to this world. The world must outlive the state.
    HomeStateServices services();

    // ---- answers of the engine ----
    // Reachability through the tunnel: by default every check answers
    // unless `reachable` says no. `selector` is the main selector's member
    // as the controller's PUTs left it.
    std::function<bool(const QString &selector)> reachable;
    QString selector = QStringLiteral("outbound-public");
    // The controller's group delay test: tag -> ms (empty: none measured).
    Json groupDelays = Json::object();
    // The "now" member the controller reports for any group.
    QString memberNow;

    // The next engine exits inside its start window, as an engine with a
    // broken document does: "Stopped", then the start fails.
    bool engineExitsAtStart = false;

    // ---- what happened (besides the calls; gates as "gate:<n>:<name>") ----
    QStringList proxyLog;     // "on" / "off", in order
    bool engineRunning = false;
    bool engineStarting = false;
    int enginesStarted = 0;
    // Engine starts under way now, and the most ever at once.
    int startsInFlight = 0;
    int mostStartsInFlight = 0;

    // The running engine ends on its own (a crash): "Stopped" follows.
    void exitEngine();

    // ---- gates ----
    // Gates passed since the last resetGates().
    int gatesPassed() const { return m_passed; }
    void resetGates();
    // Holds the call that reaches gate `k` (1-based, counted from the last
    // resetGates) until release().
    void holdAt(int k) { m_holdAt = k; }
    bool isHolding() const { return m_holding; }
    QString heldGate() const { return m_heldName; }
    void release();

private:
    QCoro::Task<> passGate(QString name);
    QCoro::Task<bool> start(ScopeGuard guard);
    QCoro::Task<> stop();
    // The controller's and the tunnel's calls. Members, not coroutine
    // lambdas: the engine calls are held by the state's services, and a
    // lambda's captures die with them while its call is still suspended.
    QCoro::Task<bool> versionCall();
    QCoro::Task<bool> putSelectorCall(QString group);
    QCoro::Task<QString> memberInUseCall();
    QCoro::Task<std::optional<Json>> groupDelaysCall();
    QCoro::Task<std::optional<int>> checkCall();
    QCoro::Task<> sleepCall();
    void sendStatus(EngineState status);

    struct Listener {
        int id;
        QPointer<QObject> context;
        std::function<void(EngineState)> callback;
    };
    std::vector<Listener> m_listeners;
    int m_nextListener = 1;
    int m_passed = 0;
    int m_holdAt = -1;
    bool m_holding = false;
    QString m_heldName;
    // Bumped by every stop: a start compares it across its window.
    int m_stops = 0;

signals:
    void released();
};

// A node of the given source; "is_fallback" makes it a backup node.
NodeRecord fakeNode(const std::string &server, int port, const std::string &country,
                    const std::string &source = "free_scraped", bool fallback = false);

} // namespace velto::testing
