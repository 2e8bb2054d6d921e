/*
 * Sends feedback reports through FeedbackClient to a dev service with two endpoints, and checks
 * the request, the text a user sees on failure, and the log excerpt built from ErrorReportState.
 * Each test sets up the service's answer first, by a refusal switch, a fault, a replaced route or
 * a stopped endpoint, then sends one report. The service's request log shows what was tried, while
 * the feedback state holds only what was accepted.
 */
#include "app/control_plane/account_identity.h"
#include "app/control_plane/control_plane_api.h"
#include "app/control_plane/error_report_state.h"
#include "app/control_plane/feedback_client.h"
#include "app/core/locale_controller.h"
#include "app/platform/credential_store.h"
#include "app/platform/velto_error.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"
#include "tools/dev_service/feedback_api.h"
#include "support/test_locale.h"

#include <gtest/gtest.h>

using namespace velto;
using velto::dev::DevFault;
using velto::dev::DevRequest;
using velto::dev::FeedbackApiState;
using velto::testing::runTask;
using velto::testing::waitUntil;

namespace {

constexpr auto kWait = std::chrono::seconds(10);
const QString kFeedbackPath = QStringLiteral("/api/v1/client/feedback");

// Keys in the order Json iterates them, which the body test compares with an order that is not
// alphabetical.
std::vector<std::string> keysOf(const Json &obj)
{
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

class FeedbackClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CredentialStore::useMemoryForTesting(true);
    }
    // A verification may still be between its challenge and its verify request when a test ends.
    // Waiting here lets it finish while the fixture and identity still exist; the result is
    // ignored, so a timeout does not fail the test.
    void TearDown() override
    {
        waitUntil([this] { return pendingVerifies() == 0; }, kWait);
    }

    dev::DevService &service() { return fixture.service(); }
    FeedbackApiState &feedback() { return service().extension<FeedbackApiState>(); }
    QList<DevRequest> sent() { return service().requests(kFeedbackPath); }
    // Challenges not yet followed by a verify request. Zero means that nothing is in progress, as
    // long as each verification sends one of both.
    int pendingVerifies()
    {
        return int(service().requests(QStringLiteral("/api/v1/account/challenge")).size())
            - int(service().requests(QStringLiteral("/api/v1/account/verify")).size());
    }

    // The failure of one report, as the settings page would show it.
    QString failureDisplay()
    {
        try {
            runTask(FeedbackClient::sendFeedback(identity, fixture.controlPlane(), QStringLiteral("speed"), QStringLiteral("slow at night"), {}, {}));
        } catch (const std::exception &e) {
            return errorDisplayText(e);
        }
        // ADD_FAILURE is used because the fatal macros return without a value, which a function
        // returning QString does not allow.
        ADD_FAILURE() << "the report was accepted";
        return {};
    }

    velto::testing::TestLocale locale{QStringLiteral("system")};
    velto::testing::TempPreferences prefs;
    // Starts without a ticket, so reports are anonymous unless a test verifies it first.
    AccountIdentity identity;
    velto::testing::DevServiceFixture fixture;
    ErrorReportState errors;
};

TEST_F(FeedbackClientTest, AcceptedReportCarriesItsBodyInOrderAndTheLanguageWithoutATicket)
{
    locale().setLanguageChoiceSilently(QStringLiteral("ja"));
    // The spaces around the description are there to be trimmed; the excerpt is passed in
    // ready-made and must arrive unchanged.
    runTask(FeedbackClient::sendFeedback(identity, fixture.controlPlane(), QStringLiteral("routing"), QStringLiteral("  YouTube goes direct  "),
                                         QStringLiteral("last_err=NONE @ release=true"), QStringLiteral("JP")));

    ASSERT_EQ(sent().size(), 1);
    const DevRequest r = sent().first();
    EXPECT_EQ(r.method, QByteArray("POST"));
    EXPECT_EQ(r.header("content-type"), QByteArray("application/json"));
    EXPECT_EQ(r.header("accept-language"), QByteArray("ja"));
    // Without a ticket the header is left out altogether, not sent empty.
    EXPECT_FALSE(r.headers.contains("x-velto-ticket"));

    const Json body = Json::parse(r.body.toStdString());
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"category", "platform", "app_version", "region_code",
                                                      "node_tag", "description", "log_excerpt"}));
    EXPECT_EQ(body["category"], "routing");
    EXPECT_EQ(body["platform"], "macos");
    EXPECT_EQ(body["app_version"], "1.1.142");
    EXPECT_EQ(body["region_code"], "JP");
    EXPECT_EQ(body["node_tag"], "");
    EXPECT_EQ(body["description"], "YouTube goes direct");
    EXPECT_EQ(body["log_excerpt"], "last_err=NONE @ release=true");
    // Compact JSON.
    EXPECT_FALSE(r.body.contains("\n"));

    // The parsed body the service kept must equal the one in the raw request.
    ASSERT_EQ(feedback().reports.size(), 1);
    EXPECT_EQ(feedback().reports[0].body, body);
    // No discovery and no verification for an anonymous report.
    EXPECT_TRUE(service().requests(QStringLiteral("/api/v1/account/challenge")).isEmpty());
}

TEST_F(FeedbackClientTest, HeldTicketGoesWithTheReport)
{
    ASSERT_TRUE(runTask(identity.verifyWithServer(fixture.controlPlane(), QStringLiteral("HK"))));
    const QString ticket = identity.sessionTicket();
    // Without this check, two empty tickets would compare equal below and the test would prove
    // nothing.
    ASSERT_FALSE(ticket.isEmpty());
    locale().setLanguageChoiceSilently(QStringLiteral("zh_TW"));

    runTask(FeedbackClient::sendFeedback(identity, fixture.controlPlane(), QStringLiteral("other"), QStringLiteral("abc"), {}, {}));
    ASSERT_EQ(feedback().reports.size(), 1);
    EXPECT_EQ(feedback().reports[0].ticket, ticket);
    EXPECT_EQ(feedback().reports[0].language, QStringLiteral("zh_TW"));
    // The region used for verifying, HK, is not carried over: a report given no region sends an
    // empty one.
    EXPECT_EQ(feedback().reports[0].body["region_code"], "");
}

TEST_F(FeedbackClientTest, RefusalWithDetailShowsTheDetail)
{
    // Mixed Chinese and English text, so the detail must also survive its encoding on the way to
    // the display.
    feedback().rejectWithDetail = QStringLiteral("描述过短 / too short");
    EXPECT_EQ(failureDisplay(), QStringLiteral("Exception: 描述过短 / too short"));
    EXPECT_TRUE(feedback().reports.isEmpty());
}

TEST_F(FeedbackClientTest, RefusalWithoutJsonShowsTheStatus)
{
    // With no JSON to take a detail from, the message falls back to the status code.
    feedback().rejectWithoutJson = true;
    EXPECT_EQ(failureDisplay(), QStringLiteral("Exception: HTTP 400"));
}

TEST_F(FeedbackClientTest, ServerErrorOnEveryEndpointGivesTheLastReplysDetail)
{
    for (int i = 0; i < 2; ++i)
        service().setFault(fixture.base(i), DevFault::serverError(502));
    EXPECT_EQ(failureDisplay(), QStringLiteral("Exception: fault switch"));
    // One request for each endpoint: a 502 from the first moves the report on to the second.
    EXPECT_EQ(sent().size(), 2);
}

TEST_F(FeedbackClientTest, ClientErrorWithNullDetailShowsTheStatus)
{
    // Replaces the normal handler. The key detail is present but null, which must count as no
    // detail rather than be shown as text.
    service().route("POST", kFeedbackPath, [](const DevRequest &) {
        return dev::DevResponse::json(422, R"({"detail":null})");
    });
    EXPECT_EQ(failureDisplay(), QStringLiteral("Exception: HTTP 422"));
}

TEST_F(FeedbackClientTest, EveryEndpointDownPassesTheFailureThroughWithoutDiscovery)
{
    // With both endpoints stopped there is no reply, hence no status to show. The checks below
    // look only at the prefix, since the rest of the message comes from the network layer.
    for (int i = 0; i < 2; ++i)
        service().stopEndpoint(fixture.base(i));
    const QString display = failureDisplay();
    EXPECT_TRUE(display.startsWith(QStringLiteral("Exception: ")));
    EXPECT_FALSE(display.contains(QStringLiteral("HTTP ")));
    // Still unset, so the failed report did not start a discovery.
    EXPECT_FALSE(fixture.controlPlane().lastDiscoveryAtMs().has_value());
}

// ---- the summary -----------------------------------------------------------------

TEST_F(FeedbackClientTest, ExcerptIsTheHeaderLineWhenNothingWasLogged)
{
    errors.lastErrorCode = QStringLiteral("CONNECT_FAIL");
    errors.lastErrorTime = QStringLiteral("12:34:56");
#ifdef NDEBUG
    // The header names the build type, so the expected word follows the same macro.
    const QString release = QStringLiteral("true");
#else
    const QString release = QStringLiteral("false");
#endif
    EXPECT_EQ(FeedbackClient::buildFeedbackLogExcerpt(errors),
              QStringLiteral("last_err=CONNECT_FAIL @12:34:56 release=") + release);
    // With the flag false nothing is submitted, even though an excerpt could be built.
    EXPECT_EQ(FeedbackClient::excerptForSubmission(errors, false), QString());
}

TEST_F(FeedbackClientTest, ExcerptTakesTheLastTenLinesRedactedAndSubmissionKeepsTheTail)
{
    for (int i = 0; i < 12; ++i)
        errors.feedbackLogLines << QStringLiteral("line %1 via 10.0.0.%1").arg(i);
    const QStringList lines = FeedbackClient::buildFeedbackLogExcerpt(errors).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 11);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("last_err=NONE @ release=")));
    EXPECT_EQ(lines[1], QStringLiteral("line 2 via [IP]"));
    EXPECT_EQ(lines[10], QStringLiteral("line 11 via [IP]"));

    // Each line is cut to 160 characters, so only a long header passes the limit.
    errors.feedbackLogLines.clear();
    errors.lastErrorCode = QString(400, QLatin1Char('X'));
    // The letters run from g to p, none of them a hex digit, so redaction leaves the lines whole.
    // Ten lines of 150 with their line breaks add 1510 characters to the header.
    for (int i = 0; i < 10; ++i)
        errors.feedbackLogLines << QString(150, QLatin1Char('g' + i));
    const QString full = FeedbackClient::buildFeedbackLogExcerpt(errors);
    // If the excerpt fitted the limit, right() would return all of it and the cut would go
    // untested.
    ASSERT_GT(full.size(), FeedbackClient::kMaxExcerptLength);
    const QString submitted = FeedbackClient::excerptForSubmission(errors, true);
    EXPECT_EQ(submitted.size(), FeedbackClient::kMaxExcerptLength);
    // The cut takes characters from the front, so the start of the header is lost and the newest
    // lines stay.
    EXPECT_EQ(submitted, full.right(FeedbackClient::kMaxExcerptLength));
}

// The values are what a report sends as its category, and each label key is the value after
// "fb_cat_". The default must stay the first entry.
TEST(FeedbackCategories, InTheirOrderWithTheirKeys)
{
    QStringList values, keys;
    for (const auto &c : FeedbackClient::categories()) {
        values << c.value;
        keys << c.labelKey;
    }
    EXPECT_EQ(values, (QStringList{"connect", "routing", "speed", "payment", "other"}));
    EXPECT_EQ(keys, (QStringList{"fb_cat_connect", "fb_cat_routing", "fb_cat_speed", "fb_cat_payment", "fb_cat_other"}));
    EXPECT_EQ(FeedbackClient::kDefaultCategory, values.first());
}

} // namespace
