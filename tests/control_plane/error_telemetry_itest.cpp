/*
 * Reports connection failures through ErrorReportState and checks what reaches the telemetry path
 * of a dev service. Once a hook is installed, reportConnectFailure records the code and time at
 * once and sends the report in the background, so the tests wait for its arrival. The fixture's
 * fixed clock drives both the recorded time and the throttle, and tests move it by hand.
 */
#include "app/control_plane/account_identity.h"
#include "app/control_plane/error_report_state.h"
#include "app/platform/clock.h"
#include "app/platform/credential_store.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"
#include "support/test_identity.h"

#include <gtest/gtest.h>

using namespace velto;
using velto::testing::runTask;
using velto::testing::waitUntil;

namespace {

// Generous: the machine may be busy; a wait ends as soon as its condition holds.
constexpr auto kWait = std::chrono::seconds(10);

class ErrorTelemetryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CredentialStore::useMemoryForTesting(true);
        // A fixed local time: 2027-01-15 10:20:30 plus whatever the zone adds.
        Clock::setForTesting(QDateTime(QDate(2027, 1, 15), QTime(10, 20, 30)).toMSecsSinceEpoch());
    }

    // Fetched anew on each call, so a wait condition sees requests that arrived since the last
    // look.
    QList<velto::dev::DevRequest> reports()
    {
        return fixture.service().requests(QStringLiteral("/api/v1/telemetry/error"));
    }

    // Order matters: errors is destroyed first, before the identity and control plane that its
    // hook was given.
    velto::testing::TempPreferences prefs;
    velto::testing::TestIdentity identity;
    velto::testing::DevServiceFixture fixture;
    ErrorReportState errors;
};

TEST_F(ErrorTelemetryTest, ReportIsRedactedAndCarriesTheIdentityLabel)
{
    // Loaded before the report so that the uid_prefix compared below comes from a loaded identity.
    runTask(identity().loadIdentity());
    errors.installTelemetryHook(fixture.controlPlane(), identity());
    errors.reportConnectFailure(
        QStringLiteral("dial 10.1.2.3:443 failed\nuuid 123e4567-e89b-12d3-a456-426614174000"), QStringLiteral("JP"));
    EXPECT_EQ(errors.lastErrorCode, QStringLiteral("CONNECT_FAIL"));
    EXPECT_EQ(errors.lastErrorTime, QStringLiteral("10:20:30"));

    ASSERT_TRUE(waitUntil([this] { return reports().size() == 1; }, kWait));
    const Json body = Json::parse(reports().first().body.toStdString());
    std::vector<std::string> keys;
    // The expected list is not alphabetical, so this also checks the order of the keys as sent.
    for (auto it = body.begin(); it != body.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"error_code", "platform", "app_version", "release_minimal",
                                              "region_code", "uid_prefix", "detail"}));
    EXPECT_EQ(body["error_code"], "CONNECT_FAIL");
    EXPECT_EQ(body["platform"], "macos");
    EXPECT_EQ(body["app_version"], "1.1.142");
    EXPECT_EQ(body["release_minimal"], true);
    EXPECT_EQ(body["region_code"], "JP");
    EXPECT_EQ(QString::fromStdString(body["uid_prefix"].get<std::string>()),
              identity().shortIdentityLabel());
    // The port goes with the address, and the line break becomes a single space.
    EXPECT_EQ(body["detail"], "dial [IP] failed uuid [UUID]");
    EXPECT_EQ(reports().first().header("content-type"), QByteArray("application/json"));
}

// The gap is counted in whole seconds and must exceed 59: 30000 + 29999 ms is 59 and held back,
// one more millisecond makes 60 and is sent.
TEST_F(ErrorTelemetryTest, SameCodeIsSentAgainOnlyAfter59WholeSeconds)
{
    errors.installTelemetryHook(fixture.controlPlane(), identity());
    errors.reportConnectFailure(QStringLiteral("first"), QString());
    ASSERT_TRUE(waitUntil([this] { return reports().size() == 1; }, kWait));

    Clock::advanceForTesting(30'000);
    errors.reportConnectFailure(QStringLiteral("second"), QString());
    EXPECT_EQ(errors.lastErrorTime, QStringLiteral("10:21:00")) << "recorded even when not sent";
    Clock::advanceForTesting(29'999);  // 59.999 s after the sent one: still 59 whole seconds
    errors.reportConnectFailure(QStringLiteral("third"), QString());
    // An absence cannot be waited for, so the loop runs for a fixed time in which a wrongly sent
    // report could arrive.
    velto::testing::spinEventLoop(std::chrono::milliseconds(200));
    EXPECT_EQ(reports().size(), 1);

    Clock::advanceForTesting(1);  // 60 s after the sent one
    // Goes out only 1 ms after the third, which shows that held-back reports do not restart the
    // throttle.
    errors.reportConnectFailure(QStringLiteral("fourth"), QString());
    ASSERT_TRUE(waitUntil([this] { return reports().size() == 2; }, kWait));
    EXPECT_EQ(Json::parse(reports().last().body.toStdString())["detail"], "fourth");
    // A null region arrives as an empty string, with its key still present.
    EXPECT_EQ(Json::parse(reports().last().body.toStdString())["region_code"], "");
}

TEST_F(ErrorTelemetryTest, NothingIsSentBeforeTheHookIsInstalled)
{
    errors.reportConnectFailure(QStringLiteral("early"), QStringLiteral("HK"));
    EXPECT_EQ(errors.lastErrorCode, QStringLiteral("CONNECT_FAIL"));
    velto::testing::spinEventLoop(std::chrono::milliseconds(200));
    EXPECT_TRUE(reports().isEmpty());
    // The throttle still started: a report right after installing is held back.
    errors.installTelemetryHook(fixture.controlPlane(), identity());
    errors.reportConnectFailure(QStringLiteral("later"), QStringLiteral("HK"));
    velto::testing::spinEventLoop(std::chrono::milliseconds(200));
    EXPECT_TRUE(reports().isEmpty());
}

// A report that no endpoint takes is tried on each of them and ends quietly.
TEST_F(ErrorTelemetryTest, SendingNeverFails)
{
    // The first endpoint drops the request and the second answers 500, so both ways of failing are
    // met.
    fixture.service().setFault(fixture.base(0), velto::dev::DevFault::drop());
    fixture.service().setFault(fixture.base(1), velto::dev::DevFault::serverError(500));
    // Called directly, without an ErrorReportState object, so no throttle or hook takes part.
    EXPECT_NO_THROW(runTask(ErrorReportState::sendErrorTelemetry(fixture.controlPlane(), identity(), QStringLiteral("X"), QStringLiteral("macos"),
                                                                 QStringLiteral("1.1.142"), true)));
    const auto sent = reports();
    // Stops the test here, because last() must not be called on an empty list.
    ASSERT_FALSE(sent.isEmpty()) << "nothing was sent";
    EXPECT_EQ(sent.last().endpoint, fixture.base(1));
    EXPECT_EQ(Json::parse(sent.last().body.toStdString())["error_code"], "X");
}

TEST(ErrorReportStateInitial, DiagnosticsDefaults)
{
    const ErrorReportState errors;
    EXPECT_EQ(errors.lastErrorCode, QStringLiteral("NONE"));
    EXPECT_TRUE(errors.lastErrorTime.isEmpty());
    EXPECT_FALSE(errors.errorTelemetryHook);
}

} // namespace
