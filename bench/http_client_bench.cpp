// The platform HTTP client over loopback: one small request on a kept-alive
// connection, and a 32 MB body read in full.
#include "app/platform/http_client.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QTcpServer>
#include <QTcpSocket>
#include <benchmark/benchmark.h>
#include <memory>

using namespace velto;

namespace {

constexpr qint64 kLargeBodyBytes = 32 * 1024 * 1024;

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
        m_large = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(kLargeBodyBytes) + "\r\n\r\n"
            + QByteArray(kLargeBodyBytes, 'x');
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    *buffer += socket->readAll();
                    qsizetype end;
                    while ((end = buffer->indexOf("\r\n\r\n")) >= 0) {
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
    fetch(url, true);
    for (auto _ : state) {
        if (fetch(url, true).status != 200)
            state.SkipWithError("request failed");
    }
    HttpClient::closeIdleConnections();
}
BENCHMARK(BM_KeptAliveRequest)->Unit(benchmark::kMicrosecond);

void BM_Download32MB(benchmark::State &state)
{
    app();
    LoopbackServer server;
    const QUrl url = server.url("/large");
    for (auto _ : state) {
        if (fetch(url, false).body.size() != kLargeBodyBytes)
            state.SkipWithError("short body");
    }
    state.SetBytesProcessed(state.iterations() * kLargeBodyBytes);
}
BENCHMARK(BM_Download32MB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
