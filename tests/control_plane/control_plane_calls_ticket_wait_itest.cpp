#include "app/control_plane/account_identity.h"
#include "app/control_plane/control_plane_calls.h"
#include "app/platform/credential_store.h"
#include "support/async_test.h"
#include "support/dev_service_fixture.h"
#include "support/test_identity.h"
#include "support/test_environment.h"

#include <QDateTime>
#include <gtest/gtest.h>

using namespace velto;
using velto::dev::DevFault;
using velto::testing::runTask;

// Alone in its program: the ticket refresh it gives up on keeps running
// after the test, and must not reach another test's service.
TEST(ControlPlaneCallsTicketWait, PaidFetchGivesUpWaitingForTheTicketAfterFourSeconds)
{
    velto::testing::TempPreferences prefs;
    velto::testing::TestIdentity identity;
    // Once the service has gone, the refresh left running ends (refused)
    // before the identity it runs on goes.
    struct WorkLeftEnds {
        ~WorkLeftEnds() { velto::testing::waitForBackgroundWork(); }
    } workLeftEnds;
    velto::testing::DevServiceFixture fixture;
    CredentialStore::useMemoryForTesting(true);
    auto &service = fixture.service();
    // The challenge never answers on either base.
    service.setFault(fixture.base(0), DevFault::hang(QStringLiteral("/api/v1/account/")));
    service.setFault(fixture.base(1), DevFault::hang(QStringLiteral("/api/v1/account/")));

    const qint64 started = QDateTime::currentMSecsSinceEpoch();
    const NodeList nodes = runTask(ControlPlaneCalls::fetchNodes(identity(), fixture.controlPlane(), QStringLiteral("AUTO"), {}, false, 10));
    const qint64 waited = QDateTime::currentMSecsSinceEpoch() - started;
    EXPECT_GE(waited, 3900);

    const auto requests = service.requests(QStringLiteral("/api/v1/nodes"));
    ASSERT_EQ(requests.size(), 1);
    EXPECT_TRUE(requests.first().header("x-velto-ticket").isEmpty());
    EXPECT_EQ(requests.first().query.queryItemValue(QStringLiteral("enc")), QStringLiteral("aes"));
    ASSERT_FALSE(nodes.empty());
    for (const auto &n : nodes)
        EXPECT_EQ(nodeText(n, "source_type"), "free_scraped");
}
