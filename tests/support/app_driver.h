#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <memory>

namespace velto::testing {

// Runs a real GUI program as a user runs it and drives it from outside: a
// virtual display (Xvfb on a free display number), a private D-Bus session
// carrying the accessibility bus (and nothing else), a temporary home, and tests/app/atspi_driver.py, which finds controls by their
// accessible names over AT-SPI, presses them and takes screenshots.
//
// Every process it starts it ends itself, by its own id, in reverse order.
class AppDriver {
public:
    AppDriver();
    ~AppDriver();
    AppDriver(const AppDriver &) = delete;
    AppDriver &operator=(const AppDriver &) = delete;

    // The display, the session bus and the helper. Empty when
    // ready, else why not. `missingTools` is set when a needed program is
    // not installed (the caller may skip rather than fail).
    QString startDesktop(bool *missingTools = nullptr);

    // The private home and the application data folder under it.
    QString home() const;
    QString dataFolder(const QString &organisation, const QString &application) const;
    // The environment a program on this desktop gets (PATH as the test's
    // own at this moment, so fakes put on it are seen).
    QProcessEnvironment environment() const;
    QString display() const { return m_display; }

    // A value added to the environment of the programs launch() starts (not
    // of the desktop's own helpers), from the next launch on.
    void setProgramEnvironment(const QString &name, const QString &value);

    // Starts `program` on the desktop and waits until its window shows on
    // the accessibility bus. Empty when it did.
    QString launch(const QString &program, const QStringList &arguments = {});
    qint64 pid() const;
    bool isRunning() const;
    // Waits for the program to end; false when it still runs at the limit.
    bool waitForExit(std::chrono::milliseconds limit);
    QProcess::ExitStatus exitStatus() const;
    int exitCode() const;
    // What the program wrote on stdout and stderr so far.
    QString output();

    // Controls by accessible name. Each returns an empty string on success,
    // else the helper's reason (which names the control).
    // `Prefix` matches names that start with the text (a name carrying a
    // changing figure, such as the account id).
    enum class Match { Exact, Prefix };
    QString waitFor(const QString &name, std::chrono::milliseconds limit, Match match = Match::Exact);
    QString waitGone(const QString &name, std::chrono::milliseconds limit);
    QString press(const QString &name, Match match = Match::Exact);
    QString pressMenu(const QStringList &path);
    // Accessible names of every showing node of the program's window, in
    // tree order (a label's name is its text).
    QStringList names();
    // Saves the program's window as <dir>/<stem>.png. Empty on success;
    // a uniform image (nothing painted) is a failure.
    QString screenshot(const QString &dir, const QString &stem);

private:
    QString startDisplay();
    QString writeBusConfig();
    QJsonObject request(const QJsonObject &body, std::chrono::milliseconds limit);
    QString requestError(const QJsonObject &body, std::chrono::milliseconds limit);
    void stopProcess(std::unique_ptr<QProcess> &process, bool gentle);

    QTemporaryDir m_root;
    QString m_display;
    QString m_busAddress;
    std::unique_ptr<QProcess> m_xvfb;
    std::unique_ptr<QProcess> m_bus;
    std::unique_ptr<QProcess> m_helper;
    // Number of the last request sent to the helper.
    qint64 m_lastRequestId = 0;
    std::unique_ptr<QProcess> m_app;
    QString m_appLog;
    QProcessEnvironment m_programEnvironment;
};

} // namespace velto::testing
