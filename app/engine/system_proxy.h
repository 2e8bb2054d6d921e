#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QCoroTask>

#include <array>
#include <set>
#include <chrono>

namespace velto {

// The macOS system proxy, set through `networksetup` for every enabled
// network service. Where the command does not exist (Linux), every toggle
// ends silently without a change.
//
// What the proxy is, is what the last `networksetup` runs did, per service
// and per kind (web, secure web, SOCKS), never what was last asked for: an
// "off" asked for and cut short (a command that could not run, or a quit in
// the middle) leaves those services as they were, and quit switches them off
// again.
class SystemProxy : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kCommand = "networksetup";
    static constexpr int kDefaultPort = 10808;
    // One `networksetup` run; a hung command ends the toggle.
    static constexpr std::chrono::milliseconds kCommandLimit{10000};
    // At quit each run gets this long, and so does the toggle in flight
    // that quit waits for: a hung command never holds the quit up for long.
    static constexpr std::chrono::milliseconds kQuitCommandLimit{3000};

    // The three proxies of one network service.
    enum class Kind { Web, SecureWeb, Socks };
    static constexpr int kKindCount = 3;
    // What the last state command of one kind did: switched it on, switched
    // it off, or ran without a result to go by (could not run, failed, or
    // still running), which counts as possibly on.
    enum class State { Off, On, Unknown };

    explicit SystemProxy(QObject *parent = nullptr);

    // Points the web, secure-web and SOCKS proxies of every enabled service
    // at 127.0.0.1:port (on), or turns those three proxies off again,
    // keeping host and port (off). Errors are swallowed: the first command
    // that cannot run ends the toggle, later services keep their settings.
    // Toggles run one after the other in the order they were asked for, so
    // a late "off" can never overtake a newer "on". Once quit has begun no
    // toggle runs any more.
    QCoro::Task<> setSystemProxy(bool on, int port = kDefaultPort);

    // Application quit. From here on no "on" runs: one under way stops
    // before its next command, those waiting never begin. Waits for the
    // toggle in flight (at most kQuitCommandLimit), then switches off every
    // proxy that may still be on (or that an earlier run left on), each
    // command within kQuitCommandLimit.
    QCoro::Task<> switchOffForQuit();
    bool isClosed() const { return m_closed; }

    // True while any proxy of any service may be on: the last state command
    // run for it switched it on or has no known result.
    bool mayBeOn() const;
    // The state the last runs left; Off for a service never touched.
    State state(const QString &service, Kind kind) const;

    // Preference key of the note that the proxy was switched on: set before
    // an "on" toggle runs, cleared once an "off" toggle has left every proxy
    // off. Still set at application start, it means a run ended (crash,
    // kill) with the proxy pointing at its dead local port.
    static constexpr const char *kLeftOnKey = "velto_system_proxy_left_on";
    static bool leftOnByEarlierRun();

    // A line of `networksetup -listallnetworkservices` names an enabled
    // service: not empty, not the legend ("An asterisk ..."), not disabled ("*").
    static bool isEnabledNetworkService(const QString &line);

    // The enabled services of a listing, trimmed, in order.
    static QStringList enabledServices(const QString &listing);

    // The commands, in order, that one toggle runs for one service.
    static QList<QStringList> commandsFor(const QString &service, bool on, int port);

Q_SIGNALS:
    void turnFinished();

private:
    // One toggle, run in its turn.
    QCoro::Task<> runToggle(bool on, int port, std::chrono::milliseconds commandLimit);
    // The state command among `arguments` (its service and kind), if it is one.
    void noteStateCommand(const QStringList &arguments, State state);
    // Ends the turn being served: the next ticket in line is served, past
    // any whose holder stopped waiting for it.
    void passTurn();

    quint64 m_nextTicket = 0;
    quint64 m_serving = 0;
    // Tickets whose holder went on without its turn (quit, when the toggle
    // in flight outlasts its wait): passed over once their turn comes, so
    // the toggles behind them still get theirs.
    std::set<quint64> m_abandonedTurns;
    bool m_closed = false;
    QMap<QString, std::array<State, kKindCount>> m_states;
};

} // namespace velto
