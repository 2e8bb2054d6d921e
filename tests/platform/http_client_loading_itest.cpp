// libcurl is loaded by the first request, not with the application: the
// start of the HTTP stack decides its environment only, so the first frame
// never waits for the library and everything it pulls in.
#include "app/platform/curl_multi_driver.h"
#include "app/platform/http_client.h"
#include "support/test_environment.h"
#include "tests/support/run_task.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Whether the process has libcurl mapped, as the loader reports it.
bool libcurlMapped()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    return maps.readAll().contains("/libcurl");
}

TEST(HttpClientLoading, TheLibraryComesWithTheFirstRequestOnly)
{
    velto::testing::ensureApp();
    velto::testing::TempPreferences prefs;

    struct Stage {
        const char *name;
        std::function<void()> act;
        bool loaded;
    };
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                socket->readAll();
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
                socket->disconnectFromHost();
            });
        }
    });
    int status = 0;
    const Stage stages[] = {
        {"the process started", [] {}, false},
        {"the HTTP stack started", [] { velto::HttpClient::start(); }, false},
        {"the first request made",
         [&] {
             velto::HttpRequest request;
             request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort()));
             request.timeout = 10s;
             status = velto::testing::runTask(velto::HttpClient::send(std::move(request))).status;
         },
         true},
    };
    for (const Stage &stage : stages) {
        SCOPED_TRACE(stage.name);
        stage.act();
        EXPECT_EQ(libcurlMapped(), stage.loaded);
        EXPECT_EQ(velto::curlLoaded(), stage.loaded);
    }
    EXPECT_EQ(status, 200);
    velto::HttpClient::closeIdleConnections();
}

} // namespace
