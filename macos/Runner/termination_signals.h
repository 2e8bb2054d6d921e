#pragma once

#include <QObject>

class QSocketNotifier;

// Ends the application through its event loop when the process is asked to
// stop (SIGTERM, SIGINT, SIGHUP: logout, `kill`, Ctrl+C in a terminal), so the
// application's own quit handling runs: the engine is stopped and the system
// proxy switched off instead of being left behind by a killed process.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

private:
    void onSignal();

    QSocketNotifier *m_notifier = nullptr;
};
