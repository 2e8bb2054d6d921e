// vt_engine: the stand-in core engine used for development and tests.
//   vt_engine run -c FILE
// Exit codes: 0 after SIGTERM/SIGINT, 1 for a document it cannot run,
// 2 for a bad command line.

#include "tools/vt_engine/controller_server.h"
#include "tools/vt_engine/engine_core.h"
#include "tools/vt_engine/engine_document.h"
#include "tools/vt_engine/engine_log.h"
#include "tools/vt_engine/mixed_inbound.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Carries a signal number from the handler to the event loop: onSignal writes to index 1 and the
// notifier in main reads from index 0. It is global because a signal handler gets no context
// argument.
int gSignalPipe[2] = {-1, -1};

// Runs in signal context, where few calls are allowed. write() is async-signal-safe, while logging
// or quitting from here could deadlock on a lock the interrupted code holds.
void onSignal(int signal)
{
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
}

int usage()
{
    std::fputs("usage: vt_engine run -c FILE\n", stderr);
    return 2;
}

int refuse(const QString &path, const QString &why)
{
    const QByteArray line = QString("vt_engine: cannot run %1: %2\n").arg(path, why).toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    // value(0) yields an empty string when there are no arguments, where args[0] would be out of
    // range.
    if (args.value(0) == "version") {
        std::puts("vt_engine 1.0.0 (stand-in core engine)");
        return 0;
    }
    // The size test comes first, so args[0] and args[1] are indexed only when three arguments
    // exist.
    if (args.size() != 3 || args[0] != "run" || args[1] != "-c")
        return usage();
    const QString path = args[2];

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return refuse(path, file.errorString());
    const QByteArray text = file.readAll();
    file.close();

    velto::EngineDocument document;
    try {
        document = velto::parseEngineDocument(text);
    } catch (const velto::DocumentError &e) {
        return refuse(path, e.message());
    }
    velto::EngineLog::setLevel(document.logLevel);
    velto::EngineLog::setTimestamps(document.logTimestamps);

    // The pair must exist before the handlers are installed, or an early signal would be written
    // to descriptor -1 and lost. A signal that arrives before exec() waits in the socket until the
    // notifier reads it.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, gSignalPipe) != 0)
        return refuse(path, "cannot create a signal pipe");
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Without this, writing to a socket whose peer has gone could end the process; ignored, the
    // write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);

    // Declared ahead of the inbounds and the controller, which receive a raw pointer to it. Locals
    // die in reverse order, so the core outlives them on the early return below too.
    auto core = std::make_unique<velto::EngineCore>(document);
    std::vector<std::unique_ptr<velto::MixedInbound>> inbounds;
    std::unique_ptr<velto::ControllerServer> controller;
    try {
        for (const velto::InboundSpec &def : core->document().inbounds) {
            inbounds.push_back(std::make_unique<velto::MixedInbound>(def, core.get()));
            inbounds.back()->listen();
        }
        if (core->document().hasController) {
            controller = std::make_unique<velto::ControllerServer>(core.get());
            controller->listen();
        }
    } catch (const velto::DocumentError &e) {
        return refuse(path, e.message());
    }

    for (const QString &skipped : core->document().skipped)
        velto::logInfo("config", "not used: " + skipped);
    for (const velto::OutboundSpec &def : core->document().outbounds) {
        QString detail = def.isGroup() ? def.members.join(", ") : QString();
        if (!def.server.isEmpty())
            detail = QString("%1:%2").arg(def.server).arg(def.serverPort);
        if (def.type == "shadowsocks")
            detail += " " + def.method;
        velto::logDebug("config", QString("outbound \"%1\" (%2) %3").arg(def.tag, def.type, detail));
    }
    velto::logInfo("engine",
        QString("started: %1 outbounds, %2 route rules, final \"%3\"")
            .arg(core->document().outbounds.size())
            .arg(core->document().rules.size())
            .arg(core->document().finalTag));

    QSocketNotifier notifier(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char byte = 0;
        [[maybe_unused]] const ssize_t n = ::read(gSignalPipe[0], &byte, 1);
        velto::logInfo("engine", QString("received %1, stopping").arg(byte == SIGINT ? "SIGINT" : "SIGTERM"));
        // One signal is enough to stop, so later ones stay unread. quit() only makes exec()
        // return; the teardown happens after it.
        notifier.setEnabled(false);
        app.quit();
    });

    core->startUrlTests();
    const int rc = app.exec();

    // Stop accepting first, then drop what is open, so the ports are free
    // by the time the process is gone.
    if (controller)
        controller->close();
    for (auto &inbound : inbounds)
        inbound->close();
    core->closeAllConnections();
    // The controller and the inbounds were handed the core's raw pointer, so they go first and the
    // core last.
    controller.reset();
    inbounds.clear();
    core.reset();
    velto::logInfo("engine", "stopped");
    return rc;
}
