#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QCoroTask>

#include <chrono>

namespace velto {

// The macOS system proxy, set through `networksetup` for every enabled
// network service. Where the command does not exist (Linux), every toggle
// ends silently without a change.
class SystemProxy : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kCommand = "networksetup";
    static constexpr int kDefaultPort = 10808;
    // One `networksetup` run; a hung command ends the toggle.
    static constexpr std::chrono::milliseconds kCommandLimit{10000};

    explicit SystemProxy(QObject *parent = nullptr);

    // Points the web, secure-web and SOCKS proxies of every enabled service
    // at 127.0.0.1:port (on), or turns those three proxies off again,
    // keeping host and port (off). Errors are swallowed: the first command
    // that cannot run ends the toggle, later services keep their settings.
    // Toggles run one after the other in the order they were asked for, so
    // a late "off" can never overtake a newer "on".
    QCoro::Task<> setSystemProxy(bool on, int port = kDefaultPort);

    // The off toggle, blocking; for application quit when the event loop
    // has already stopped.
    void switchOffBlocking();

    // True once an "on" was asked for and no "off" since.
    bool lastRequestedOn() const { return m_lastRequestedOn; }

    // Preference key of the note that the proxy was switched on: set before
    // an "on" toggle runs, cleared once an "off" toggle has run. Still set at
    // application start, it means a run ended (crash, kill) with the proxy
    // pointing at its dead local port.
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
    quint64 m_nextTicket = 0;
    quint64 m_serving = 0;
    bool m_lastRequestedOn = false;
};

} // namespace velto
