// Node fetches of a connect run against a control plane that takes the
// request and never answers: the fetch gives up at its limit, or when the run
// is left, and its connection is closed then rather than when the transport's
// own time-out would end it.

#include "app/connection/connect_flow.h"
#include "app/connection/home_state.h"
#include "app/control_plane/account_identity.h"
#include "app/control_plane/control_plane_api.h"
#include "app/control_plane/control_plane_calls.h"
#include "app/platform/async_helpers.h"
#include "app/platform/clock.h"
#include "app/platform/credential_store.h"
#include "app/platform/detached.h"
#include "app/platform/preference_store.h"
#include "support/connection_phase.h"
#include "support/async_test.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using namespace velto;
using namespace std::chrono_literals;
using velto::testing::runTask;
using velto::testing::waitUntil;

namespace {

// Slack for a busy machine between a deadline and what the server sees; far
// below the transport's own limit, which a fetch left running would wait for.
constexpr qint64 kPromptMs = 1500;
static_assert(std::chrono::milliseconds(ControlPlaneApi::kTimedGetTimeout).count()
                  > connect_timing::kRegionFetchLimit.count() + kPromptMs,
              "the transport's own limit must be told apart from the fetch limit");

// Takes every request and never answers; notes when each request arrived and
// when the client closed its connection.
class SilentControlPlane {
public:
    struct Visit {
        qint64 requestAtMs = -1;
        qint64 closedAtMs = -1;
        QByteArray head;
    };

    explicit SilentControlPlane(const QElapsedTimer &clock) : m_clock(clock)
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                auto visit = std::make_shared<Visit>();
                m_visits.push_back(visit);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, visit] {
                    visit->head += socket->readAll();
                    if (visit->requestAtMs < 0 && visit->head.contains("\r\n\r\n"))
                        visit->requestAtMs = m_clock.elapsed();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket, visit] {
                    visit->closedAtMs = m_clock.elapsed();
                    socket->deleteLater();
                });
            }
        });
    }

    bool start() { return m_server.listen(QHostAddress::LocalHost, 0); }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    const std::vector<std::shared_ptr<Visit>> &visits() const { return m_visits; }
    bool requestArrived() const { return !m_visits.empty() && m_visits.front()->requestAtMs >= 0; }

private:
    const QElapsedTimer &m_clock;
    QTcpServer m_server;
    std::vector<std::shared_ptr<Visit>> m_visits;
};

HomeStateServices fetchingServices(AccountIdentity &identity)
{
    HomeStateServices s;
    s.identity = &identity;
    s.fetchNodes = [controlPlane = s.controlPlane, &identity](QString region, QStringList exclude, bool freeOnly,
                                                              int limit, std::shared_ptr<CancelToken> cancel) {
        return ControlPlaneCalls::fetchNodes(identity, controlPlane, std::move(region), std::move(exclude), freeOnly, limit,
                                             std::move(cancel));
    };
    return s;
}

// A fetch the test watches without waiting for it; shared, so a test that
// gives up early never has the fetch write into its gone frame.
struct FetchEnd {
    std::pair<QString, NodeList> result;
    qint64 doneAtMs = -1;
};

QCoro::Task<> fetchInto(ConnectFlow &flow, QString region, std::shared_ptr<FetchEnd> end,
                        std::shared_ptr<QElapsedTimer> clock)
{
    end->result = co_await flow.fetchRegionNodes(std::move(region));
    end->doneAtMs = clock->elapsed();
}

class ConnectFetchAbortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock.start();
        ASSERT_TRUE(server.start());
        CredentialStore::useMemoryForTesting(true);
        // A ticket good for a day: a region fetch goes out without waiting.
        runTask(CredentialStore::instance().write(AccountIdentity::kTicketKey, QStringLiteral("ticket-1")));
        PreferenceStore::instance().setInt(AccountIdentity::kTicketExpiryKey, Clock::nowMs() / 1000 + 86400);
        runTask(identity.loadIdentity());
        ASSERT_FALSE(identity.sessionTicket().isEmpty());
        // The silent server is the only control-plane base.
        fixture.values().controlPlaneBases = {server.base().toStdString()};
        fixture.install();
    }
    void TearDown() override
    {
        ASSERT_TRUE(velto::testing::waitForBackgroundWork(5s));
    }

    velto::testing::TempPreferences prefs;
    AccountIdentity identity;
    velto::testing::DevServiceFixture fixture;
    QElapsedTimer clock;
    SilentControlPlane server{clock};
    HomeState state{fetchingServices(identity)};
};

TEST_F(ConnectFetchAbortTest, ARegionFetchPastItsLimitIsAbortedAndGivesNoNodes)
{
    const qint64 started = clock.elapsed();
    const auto [region, nodes] = runTask(state.connectFlow().fetchRegionNodes(QStringLiteral("JP")));
    const qint64 returned = clock.elapsed();

    EXPECT_EQ(region, QStringLiteral("JP"));
    EXPECT_TRUE(nodes.empty());
    EXPECT_GE(returned - started, connect_timing::kRegionFetchLimit.count() - 50);
    EXPECT_LT(returned - started, connect_timing::kRegionFetchLimit.count() + kPromptMs);

    // One request, taken by the server; its connection closed at the limit.
    ASSERT_EQ(server.visits().size(), 1u);
    const auto &visit = *server.visits().front();
    EXPECT_TRUE(visit.head.startsWith("GET /api/v1/nodes?region=JP&")) << visit.head.toStdString();
    ASSERT_TRUE(waitUntil([&] { return visit.closedAtMs >= 0; }, 2s)) << "the request was left running";
    EXPECT_LT(visit.closedAtMs - started, connect_timing::kRegionFetchLimit.count() + kPromptMs);
    // Nothing of the fetch runs on.
    EXPECT_TRUE(waitUntil([] { return backgroundTaskCount() == 0; }, 1s));
    EXPECT_EQ(server.visits().size(), 1u);
}

TEST_F(ConnectFetchAbortTest, LeavingTheRunAbortsItsFetchAtOnce)
{
    auto end = std::make_shared<FetchEnd>();
    auto fetchClock = std::make_shared<QElapsedTimer>(clock);
    auto fetch = fetchInto(state.connectFlow(), QStringLiteral("HK"), end, fetchClock);
    ASSERT_TRUE(waitUntil([&] { return server.requestArrived(); }, 3s));

    // The button again while connecting: a disconnect (no engine to stop here).
    velto::testing::putConnection(state, ConnectionPhase::Connecting, EngineState::Stopped);
    const qint64 left = clock.elapsed();
    runTask(state.connectFlow().toggleConnection());
    ASSERT_TRUE(waitUntil([&] { return end->doneAtMs >= 0; }, 3s));

    EXPECT_LT(end->doneAtMs - left, kPromptMs);
    EXPECT_EQ(end->result.first, QStringLiteral("HK"));
    EXPECT_TRUE(end->result.second.empty());
    const auto &visit = *server.visits().front();
    ASSERT_TRUE(waitUntil([&] { return visit.closedAtMs >= 0; }, 2s)) << "the request was left running";
    EXPECT_LT(visit.closedAtMs - left, kPromptMs);
    EXPECT_EQ(server.visits().size(), 1u);
}

} // namespace
