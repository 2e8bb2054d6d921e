// The platform HTTP client over loopback: one small request on a kept-alive
// connection, a 32 MB body read in full, and 10,000 requests in flight
// cancelled at once.
#include "app/platform/cancel_token.h"
#include "app/platform/curl_multi_driver.h"
#include "app/platform/http_client.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QCoroTask>
#include <QTcpServer>
#include <QTcpSocket>
#include <benchmark/benchmark.h>
#include <algorithm>
#include <memory>
#include <vector>

using namespace velto;

namespace {

constexpr qint64 kLargeBodyBytes = 32 * 1024 * 1024;

// The arguments are static because the application object keeps references to them; the first
// caller builds it and the others share it.
QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "http_client_bench";
    static char *argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Answers "GET /small" with two bytes and anything else with the large body,
// keeping each connection open for the next request.
class LoopbackServer {
public:
    LoopbackServer()
    {
        // Header and body are joined once here, so answering a large request does not spend timed
        // work on building 32 MB again.
        m_large = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(kLargeBodyBytes) + "\r\n\r\n"
            + QByteArray(kLargeBodyBytes, 'x');
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                // A request may arrive in several pieces, so each socket has its own buffer,
                // shared with the handler and freed along with it.
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    *buffer += socket->readAll();
                    qsizetype end;
                    // Answers every complete request in the buffer and keeps an unfinished tail
                    // for the next read. Requests are taken to have no body: whatever follows the
                    // blank line is read as the next request.
                    while ((end = buffer->indexOf("\r\n\r\n")) >= 0) {
                        // Must be read before the header is removed. The space after the path
                        // makes the match exact, so a path such as /small2 gets the large body.
                        const bool small = buffer->startsWith("GET /small ");
                        buffer->remove(0, end + 4);
                        socket->write(small ? QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") : m_large);
                    }
                });
            }
        });
        m_server.listen(QHostAddress::LocalHost);
    }
    QUrl url(const char *path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(QLatin1String(path)));
    }

private:
    QTcpServer m_server;
    QByteArray m_large;
};

// Waits for the response, so callers can use it in plain synchronous code. The body limit is twice
// the large body, 64 MB, so the download stays well below it.
HttpResponse fetch(const QUrl &url, bool reuse)
{
    HttpRequest request;
    request.url = url;
    request.reuseConnection = reuse;
    request.maxBodyBytes = 2 * kLargeBodyBytes;
    request.headers.push_back({"Accept", "*/*"});
    return testing::runTask(HttpClient::send(std::move(request)));
}

void BM_KeptAliveRequest(benchmark::State &state)
{
    app();
    LoopbackServer server;
    const QUrl url = server.url("/small");
    // An untimed first request opens the connection that the loop then reuses; without it the
    // first pass would include the connect.
    fetch(url, true);
    for (auto _ : state) {
        if (fetch(url, true).status != 200)
            state.SkipWithError("request failed");
    }
    // Done while the server still exists, so no idle connection to its port is left for the next
    // benchmark.
    HttpClient::closeIdleConnections();
}
BENCHMARK(BM_KeptAliveRequest)->Unit(benchmark::kMicrosecond);

void BM_Download32MB(benchmark::State &state)
{
    app();
    LoopbackServer server;
    const QUrl url = server.url("/large");
    // Reuse is off, so each pass includes setting up a connection. Comparing the size catches a
    // body that was cut short.
    for (auto _ : state) {
        if (fetch(url, false).body.size() != kLargeBodyBytes)
            state.SkipWithError("short body");
    }
    state.SetBytesProcessed(state.iterations() * kLargeBodyBytes);
}
BENCHMARK(BM_Download32MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The address and token are taken by value because the coroutine outlives the call that starts it.
// The counter is only pointed to, so it must outlive the task.
QCoro::Task<> sendUntilCancelled(QUrl url, std::shared_ptr<CancelToken> cancel, int *ended)
{
    HttpRequest request;
    request.url = std::move(url);
    // Both limits are longer than the two minutes the benchmark waits, so a request cannot be
    // counted as ended merely because it timed out.
    request.timeout = std::chrono::minutes(5);
    request.totalTimeout = std::chrono::minutes(5);
    request.cancel = std::move(cancel);
    QCoro::Task<HttpResponse> sending = HttpClient::send(std::move(request));
    try {
        co_await std::move(sending);
    } catch (const HttpError &) {
    }
    // Reached after a response as well as after an HttpError, so it counts requests that ended,
    // however they did.
    ++*ended;
}

// 10,000 requests to a loopback listener that never accepts (the first few
// thousand connect into its backlog, the rest wait for their connect), all
// cancelled by one token. Timed: the cancel call itself. Counters: the worst
// lateness of a 5 ms timer from the cancel until every request has ended
// (the longest the event loop was held), and how long that took.
void BM_CancelTenThousandInFlight(benchmark::State &state)
{
    app();
    constexpr int kRequests = 10'000;
    double worstStall = 0;
    double endedMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QTcpServer server;
        server.listen(QHostAddress::LocalHost);
        server.pauseAccepting();
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/wait").arg(server.serverPort()));
        auto cancel = CancelToken::create();
        int ended = 0;
        std::vector<QCoro::Task<>> running;
        running.reserve(kRequests);
        for (int i = 0; i < kRequests; ++i)
            running.push_back(sendUntilCancelled(url, cancel, &ended));
        // Half a second in the event loop lets the requests get under way, so that the cancel
        // meets live transfers.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 500)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QElapsedTimer clock;
        double worst = 0;
        qint64 last = -1;
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        probe.setInterval(5);
        // Lateness is the gap between ticks less the 5 ms interval: ticks at 100 and 112 ms give 7
        // ms. The timer cannot fire while the cancel call holds the thread, so a long call shows
        // up in the first gap.
        QObject::connect(&probe, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            if (last >= 0)
                worst = std::max(worst, double(now - last) / 1e6 - 5.0);
            last = now;
        });
        clock.start();
        probe.start();
        // The probe's first interval starts with the cancel.
        last = clock.nsecsElapsed();
        const qint64 cancelledAt = last;
        state.ResumeTiming();
        cancel->cancel();
        state.PauseTiming();
        // Waiting for events does not defeat the time limit, since the 5 ms probe keeps waking the
        // loop and the clock is checked again.
        while (ended < kRequests && clock.elapsed() < 120'000)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        // This keeps the last pass only, while the stall is the worst over all passes.
        endedMs = double(clock.nsecsElapsed() - cancelledAt) / 1e6;
        worstStall = std::max(worstStall, worst);
        if (ended < kRequests)
            state.SkipWithError("not every request ended");
        // The tasks point at the counter, so they go before it does, and their release stays
        // outside the timed part.
        running.clear();
        HttpClient::closeIdleConnections();
        state.ResumeTiming();
    }
    state.counters["worst_stall_ms"] = worstStall;
    state.counters["all_ended_ms"] = endedMs;
    state.counters["watches_left"] = double(CurlMultiDriver::instance().watchedCount());
}
BENCHMARK(BM_CancelTenThousandInFlight)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
