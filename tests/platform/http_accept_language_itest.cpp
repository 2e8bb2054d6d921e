/*
 * Sends a nodes, a feedback and a regions request to the local dev service and checks which of the
 * recorded requests carry an Accept-Language header. Fetching nodes also starts a ticket handshake
 * of a challenge followed by a verify, which can still be running when the fetch returns, so both
 * the test and the teardown wait for it.
 */
#include "app/control_plane/account_identity.h"
#include "app/control_plane/control_plane_calls.h"
#include "app/control_plane/feedback_client.h"
#include "app/core/locale_controller.h"
#include "app/platform/credential_store.h"
#include "support/async_test.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"
#include "support/test_locale.h"

#include <gtest/gtest.h>

using namespace velto;
using velto::dev::DevRequest;
using velto::testing::runTask;
using velto::testing::waitUntil;

namespace {

constexpr auto kWait = std::chrono::seconds(10);

// Only the nodes and feedback requests name a language, and it is the one
// the interface shows, never the system's.
class AcceptLanguageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CredentialStore::useMemoryForTesting(true);
    }
    // Lets a running handshake finish while the identity and the service it uses still exist; the
    // members are destroyed after this.
    void TearDown() override
    {
        waitUntil([this] { return pendingVerifies() == 0; }, kWait);
    }

    // Handshakes that were begun and not completed: two challenges and one verify give 1, and 0
    // means that none is open.
    int pendingVerifies()
    {
        return int(fixture.service().requests(QStringLiteral("/api/v1/account/challenge")).size())
            - int(fixture.service().requests(QStringLiteral("/api/v1/account/verify")).size());
    }

    velto::testing::TestLocale locale{QStringLiteral("system")};
    velto::testing::TempPreferences prefs;
    AccountIdentity identity;
    velto::testing::DevServiceFixture fixture;
};

TEST_F(AcceptLanguageTest, OnlyTheNodesAndFeedbackRequestsCarryTheUiLanguage)
{
    // Differs from the "system" choice the locale starts with, so the header can be traced to this
    // setting.
    locale().setLanguageChoiceSilently(QStringLiteral("zh_TW"));
    runTask(ControlPlaneCalls::fetchNodes(identity, fixture.controlPlane(), QStringLiteral("AUTO"), {}, true, 3));
    runTask(FeedbackClient::sendFeedback(identity, fixture.controlPlane(), QStringLiteral("speed"), QStringLiteral("slow"), {}, {}));
    runTask(ControlPlaneCalls::fetchRegions(fixture.controlPlane()));
    // The list of requests is read once, so the handshake must be complete before that.
    ASSERT_TRUE(waitUntil([this] { return pendingVerifies() == 0; }, kWait));

    const QList<DevRequest> all = fixture.service().requests();
    int withLanguage = 0;
    int without = 0;
    for (const DevRequest &r : all) {
        SCOPED_TRACE(r.path.toStdString());
        // Holds for every recorded request, the two named ones included.
        EXPECT_FALSE(r.headers.contains("accept-encoding"));
        const bool named = r.path == QStringLiteral("/api/v1/nodes") || r.path == QStringLiteral("/api/v1/client/feedback");
        if (named) {
            EXPECT_EQ(r.header("accept-language"), QByteArray("zh_TW"));
            ++withLanguage;
        } else {
            EXPECT_FALSE(r.headers.contains("accept-language"));
            ++without;
        }
    }
    // One nodes and one feedback request; a repeated send would make this fail as well.
    EXPECT_EQ(withLanguage, 2);
    // The regions list at least; the ticket handshake beside the nodes fetch too.
    EXPECT_GE(without, 1);
}

} // namespace
