// The traffic meter against the stand-in engine's real connection list while
// bytes flow through the tunnel (a shadowsocks node, or direct), with the
// usage reports checked by the local control-plane service.

#include "app/connection/traffic_meter.h"
#include "app/control_plane/account_identity.h"
#include "app/control_plane/control_plane_api.h"
#include "app/engine/core_config_builder.h"
#include "app/engine/engine_controller_client.h"
#include "app/platform/credential_store.h"
#include "app/platform/deployment.h"
#include "app/platform/detached.h"
#include "app/platform/http_client.h"
#include "app/platform/velto_error.h"
#include "support/dev_service_fixture.h"
#include "support/fake_command.h"
#include "support/local_http_server.h"
#include "support/ss_server_fixture.h"
#include "support/test_environment.h"
#include "tools/dev_service/identity_api.h"
#include "tools/dev_service/traffic_api.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velto;
using namespace std::chrono_literals;
using velto::dev::IdentityApiState;
using velto::dev::TrafficApiState;
using velto::testing::LocalHttpServer;
using velto::testing::runTask;
using velto::testing::SsServerFixture;
using velto::testing::waitUntil;

namespace {

constexpr int kChunkBytes = 8192;
constexpr int kChunks = 12;
constexpr int kChunkIntervalMs = 150;
constexpr qint64 kBodyBytes = qint64(kChunkBytes) * kChunks;

// The controller port the documents of this test process name (a free
// loopback port of its own, never the application's).
quint16 controllerPort()
{
    return quint16(CoreConfigBuilder::controllerPort());
}

bool portFree(quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

// A transport failure as status 0.
QCoro::Task<HttpResponse> sendOrZero(HttpRequest request)
{
    try {
        co_return co_await HttpClient::send(std::move(request));
    } catch (const VeltoError &) {
        co_return HttpResponse{};
    }
}

// A download the test starts and watches. Held by the coroutine too: a test
// that gives up early (a failed assertion) leaves the download running, and
// it must then write into memory of its own, never into the test's frame.
struct Download {
    HttpResponse response;
    bool finished = false;
};

QCoro::Task<> downloadInto(QCoro::Task<HttpResponse> request, std::shared_ptr<Download> out)
{
    out->response = co_await std::move(request);
    out->finished = true;
}

enum class Kind { Shared, Residential, Free, Direct };

struct Case {
    const char *name;
    Kind kind;
};

NodeRecord shadowsocksNode(const SsServerFixture &ss, Kind kind)
{
    NodeRecord node = NodeRecord::object();
    node["protocol"] = "shadowsocks";
    node["server"] = "127.0.0.1";
    node["server_port"] = ss.port();
    node["uuid"] = ss.password().toStdString();
    node["cipher"] = ss.cipher().toStdString();
    node["tag"] = "HK ss";
    node["country_code"] = "HK";
    if (kind == Kind::Shared || kind == Kind::Residential) {
        node["source_type"] = "community_shared";
        node["ip_type"] = kind == Kind::Residential ? "residential" : "standard";
    } else {
        node["source_type"] = "free_scraped";
    }
    return node;
}

class TrafficMeterEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        ASSERT_TRUE(portFree(controllerPort())) << "something else holds the controller port";
        QString error;
        ASSERT_TRUE(ss.start(&error)) << error.toStdString();
        ASSERT_TRUE(web.start());
        web.setTrickle(QStringLiteral("/slow"), kChunkBytes, kChunks, kChunkIntervalMs);
        mixedPort = SsServerFixture::freeLoopbackPort();

        CredentialStore::useMemoryForTesting(true);
        fakes.install(QStringLiteral("ioreg"), QByteArray(), 1);
        meter = newMeter();
    }

    // The engine runs as a process of this test, from the last build.
    std::unique_ptr<TrafficMeter> newMeter()
    {
        auto made = std::make_unique<TrafficMeter>(identity, service.controlPlane());
        made->setEngineSessionSourceForTesting([this] {
            EngineSession session;
            session.controllerSecret = engineSession.controllerSecret;
            session.controllerPort = engineSession.controllerPort;
            session.mixedPort = engineSession.mixedPort;
            return session;
        });
        return made;
    }

    void TearDown() override
    {
        meter.reset();
        stopEngine();
    }

    // Builds the document for one node kind and runs the engine on it.
    void startEngine(Kind kind)
    {
        // The control plane's host goes direct in every document; keep it
        // apart from the web host ("localhost"), which must go through the
        // node, and let the groups test through the local web server.
        DeploymentValues buildValues = service.values();
        buildValues.controlPlaneBases = {"https://cp.velto-api.test"};
        buildValues.checkUrl = web.url(QStringLiteral("/generate_204")).toStdString();
        setDeploymentForTesting(buildValues);
        const NodePool pool{{"HK", {shadowsocksNode(ss, kind)}}};
        BuiltCoreConfig built =
            CoreConfigBuilder::build(false, {}, QStringLiteral("auto"), mixedPort, pool,
                                     kind == Kind::Direct ? QStringLiteral("direct") : QStringLiteral("global"));
        const std::string text = std::move(built.document);
        engineSession = std::move(built.session);
        // The service's values again (and the endpoint list made from them).
        service.install();

        const QString path = tmp.path() + QStringLiteral("/vt_session.dat");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray::fromStdString(text));
        file.close();

        engine = std::make_unique<QProcess>();
        engine->start(QStringLiteral(VELTO_BUILD_DIR "/bin/data/bin/vt_engine"),
                      {QStringLiteral("run"), QStringLiteral("-c"), path});
        ASSERT_TRUE(engine->waitForStarted(5000));
        const bool up = waitUntil(
            [&] { return engine->state() != QProcess::Running || controllerStatus(QStringLiteral("/version")) == 200; },
            5s);
        ASSERT_TRUE(up && engine->state() == QProcess::Running) << engine->readAllStandardError().toStdString();
    }

    void stopEngine()
    {
        if (!engine)
            return;
        engine->terminate();
        engine->waitForFinished(5000);
        engine.reset();
        waitUntil([] { return portFree(controllerPort()); }, 3s);
    }

    int controllerStatus(const QString &path)
    {
        HttpRequest request;
        request.url = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(engineSession.controllerPort) + path);
        request.timeout = 1s;
        request.headers = EngineControllerClient(engineSession).authHeaders();
        return runTask(sendOrZero(std::move(request))).status;
    }

    // A slow download from the web server through the engine's mixed port.
    QCoro::Task<HttpResponse> slowDownload()
    {
        HttpRequest request;
        // A name, so no private-address rule sends it direct.
        request.url = QUrl(QStringLiteral("http://localhost:%1/slow").arg(web.port()));
        request.proxy = HttpProxy{QStringLiteral("127.0.0.1"), quint16(mixedPort)};
        request.timeout = 8s;
        return sendOrZero(std::move(request));
    }

    // Counted as background work, so the end of the test waits for it.
    std::shared_ptr<Download> startDownload()
    {
        auto download = std::make_shared<Download>();
        runDetached(downloadInto(slowDownload(), download), "TEST");
        return download;
    }

    qint64 total(Kind kind) const
    {
        switch (kind) {
        case Kind::Shared:
            return meter->sharedTotal();
        case Kind::Residential:
            return meter->residentialTotal();
        case Kind::Free:
            return meter->freeTotal();
        case Kind::Direct:
            break;
        }
        return meter->sharedTotal() + meter->residentialTotal() + meter->freeTotal();
    }
    qint64 closed(Kind kind) const
    {
        switch (kind) {
        case Kind::Shared:
            return meter->closedSharedBytes();
        case Kind::Residential:
            return meter->closedResidentialBytes();
        case Kind::Free:
            return meter->closedFreeBytes();
        case Kind::Direct:
            break;
        }
        return meter->closedSharedBytes() + meter->closedResidentialBytes() + meter->closedFreeBytes();
    }

    // Polls every 200 ms until pred holds.
    bool pollUntil(const std::function<bool()> &pred, std::chrono::milliseconds limit = 5s)
    {
        return waitUntil(
            [&] {
                runTask(meter->pollConnections());
                if (pred())
                    return true;
                velto::testing::spinEventLoop(200ms);
                return false;
            },
            limit);
    }

    velto::testing::OwnControllerPort ownControllerPort;
    velto::testing::TempPreferences prefs;
    AccountIdentity identity;
    velto::testing::DevServiceFixture service;
    velto::testing::FakeCommand fakes;
    QTemporaryDir tmp;
    SsServerFixture ss;
    LocalHttpServer web;
    quint16 mixedPort = 0;
    std::unique_ptr<QProcess> engine;
    // The session of the document the engine runs now.
    EngineSession engineSession;
    std::unique_ptr<TrafficMeter> meter;
};

TEST_F(TrafficMeterEngineTest, BytesThroughTheTunnelAreCountedInTheirBucketAndReported)
{
    const Case cases[] = {
        {"shared node", Kind::Shared},
        {"residential node", Kind::Residential},
        {"free node", Kind::Free},
        {"direct mode", Kind::Direct},
    };
    const Kind buckets[] = {Kind::Shared, Kind::Residential, Kind::Free};
    auto &reports = service.service().extension<TrafficApiState>().reports;

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        startEngine(c.kind);
        if (HasFatalFailure())
            return;
        meter = newMeter();
        meter->startTrafficSession();
        reports.clear();

        const std::shared_ptr<Download> download = startDownload();
        if (c.kind == Kind::Direct) {
            ASSERT_TRUE(waitUntil([&] { return download->finished; }, 8s));
            EXPECT_EQ(download->response.body.size(), kBodyBytes);
            runTask(meter->pollConnections());
            EXPECT_EQ(total(Kind::Direct), 0);
            EXPECT_EQ(meter->openConnectionCount(), 0);
            runTask(meter->onTrafficReportTick());
            EXPECT_TRUE(reports.isEmpty());
            stopEngine();
            continue;
        }

        // While the body arrives: an open connection whose bytes grow, in
        // this bucket only.
        ASSERT_TRUE(pollUntil([&] { return total(c.kind) > 0; }));
        EXPECT_GE(meter->openConnectionCount(), 1);
        const qint64 early = total(c.kind);
        ASSERT_TRUE(pollUntil([&] { return total(c.kind) > early; }));
        for (Kind other : buckets) {
            if (other != c.kind) {
                EXPECT_EQ(total(other), 0);
            }
        }
        EXPECT_NE(meter->lastSnapshot().downloadSpeed, QStringLiteral("0 B/s"));
        qint64 lastSeenOpen = 0;
        ASSERT_TRUE(pollUntil(
            [&] {
                if (meter->openConnectionCount() > 0)
                    lastSeenOpen = total(c.kind);
                return download->finished;
            },
            8s));
        ASSERT_EQ(download->response.body.size(), kBodyBytes);

        // Once the reply is complete the engine closes the connection: its
        // last count moves to the closed counter and the total stays.
        ASSERT_TRUE(pollUntil([&] { return meter->openConnectionCount() == 0; }));
        EXPECT_GE(total(c.kind), lastSeenOpen);
        EXPECT_GT(total(c.kind), kBodyBytes / 2);
        EXPECT_EQ(closed(c.kind), total(c.kind));
        const bool paid = c.kind != Kind::Free;
        EXPECT_EQ(meter->lastSnapshot().paidBytesTotal, paid ? total(c.kind) : 0);
        EXPECT_EQ(meter->lastSnapshot().freeBytesTotal, paid ? 0 : total(c.kind));

        // The report: the service checks its signature and records exactly
        // the meter's figures.
        runTask(meter->onTrafficReportTick());
        ASSERT_EQ(reports.size(), 1);
        const auto sum = service.service().extension<TrafficApiState>().sessionTotals(meter->sessionId());
        EXPECT_EQ(sum.sharedBytes, meter->sharedTotal());
        EXPECT_EQ(sum.residentialBytes, meter->residentialTotal());
        EXPECT_EQ(sum.freeBytes, meter->freeTotal());
        EXPECT_EQ(meter->reportedShared(), meter->sharedTotal());
        EXPECT_EQ(meter->reportedResidential(), meter->residentialTotal());
        EXPECT_EQ(meter->reportedFree(), meter->freeTotal());
        stopEngine();
    }
}

TEST_F(TrafficMeterEngineTest, AReportRefusedForAStaleTicketIsVerifiedAndSentOnceMore)
{
    startEngine(Kind::Shared);
    ASSERT_FALSE(HasFatalFailure());
    meter->startTrafficSession();
    ASSERT_TRUE(runTask(identity.verifyWithServer(service.controlPlane(), QStringLiteral("HK"))));

    const std::shared_ptr<Download> download = startDownload();
    ASSERT_TRUE(pollUntil([&] { return meter->sharedTotal() > 0; }));
    ASSERT_TRUE(waitUntil([&] { return download->finished; }, 8s));
    EXPECT_EQ(download->response.body.size(), kBodyBytes);
    ASSERT_TRUE(pollUntil([&] { return meter->openConnectionCount() == 0; }));

    service.service().extension<IdentityApiState>().revokeAllTickets();
    runTask(meter->onTrafficReportTick());

    const auto traffic = service.service().requests(QStringLiteral("/api/v1/client/traffic"));
    ASSERT_EQ(traffic.size(), 2);
    EXPECT_EQ(service.service().extension<TrafficApiState>().refused, 1);
    EXPECT_EQ(traffic[0].body, traffic[1].body);
    const auto &reports = service.service().extension<TrafficApiState>().reports;
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0].sharedBytes, meter->sharedTotal());
    EXPECT_EQ(meter->reportedShared(), meter->sharedTotal());

    // Stopping: the final report has nothing left to send; the zero snapshot follows.
    runTask(meter->stopTrafficSession());
    EXPECT_EQ(service.service().requests(QStringLiteral("/api/v1/client/traffic")).size(), 2);
    EXPECT_EQ(meter->lastSnapshot(), TrafficSnapshot::zero());
}

} // namespace
