#pragma once

#include <QObject>

class QSocketNotifier;

namespace velto {

// SIGTERM and SIGINT end the application through its normal quit path
// (QCoreApplication::quit, so the application's quit sequence runs on
// aboutToQuit: the system proxy is switched off, the engine stopped, pending
// writes finished), instead of the default of dying on the spot and leaving
// the proxy and the engine behind. The signal handler
// only writes one byte to a pipe; the event loop does the rest.
class QuitSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers once per process; needs the application object.
    // Leaves SIGTERM and SIGINT to a handler the host program installed
    // before. After the first signal a second one ends the process at once.
    static void install();

private:
    explicit QuitSignals(int readFd, QObject *parent);
    void onSignal();

    int m_readFd;
    QSocketNotifier *m_notifier;
};

} // namespace velto
