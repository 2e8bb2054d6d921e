/*
 * Runs the version check against a dev service and then tests the reading of its replies on its
 * own. A service test first sets the offer, a reply override or a fault, drives the coroutine to
 * its end with runTask, and then looks at the reply, the parsed offer or the service's request
 * log. The offer and the faults belong to the service, so they have to be in place before the
 * request they are meant for. The last test needs no service and feeds JSON text straight to
 * offerFromReply.
 */
#include "app/control_plane/version_check.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"
#include "tools/dev_service/version_api.h"

#include <gtest/gtest.h>

using namespace velto;
using velto::dev::DevFault;
using velto::dev::VersionApiState;
using velto::testing::runTask;

namespace {

// Holds the path without a query: the log lookup still finds a request whose target goes on with
// "?platform=...".
constexpr const char *kPath = "/api/v1/client/version";

// The members are public because the failure cases reach them through a VersionCheckTest
// reference; a test body, being in a derived class, could not use protected members that way.
class VersionCheckTest : public ::testing::Test {
public:
    // Returns a reference into the running service, so a field set here shapes the replies that
    // follow.
    VersionApiState &versions() { return fixture.service().extension<VersionApiState>(); }
    int versionRequests() const { return int(fixture.service().requests(QString::fromLatin1(kPath)).size()); }

    // Declared before the fixture, so the temporary preferences are built first and destroyed
    // last.
    velto::testing::TempPreferences prefs;
    velto::testing::DevServiceFixture fixture;
};

Json parse(const char *text)
{
    return Json::parse(text);
}

} // namespace

// The whole target is compared as text, so the order of the query parameters counts as well as
// their values.
TEST_F(VersionCheckTest, AsksWithPlatformAndRunningVersion)
{
    const auto reply = runTask(VersionCheck::checkForUpdate(fixture.controlPlane()));
    ASSERT_TRUE(reply.has_value());
    const auto requests = fixture.service().requests(QString::fromLatin1(kPath));
    // Stops the test here if nothing was logged, as first() must not be called on an empty list.
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests.first().target, QStringLiteral("/api/v1/client/version?platform=macos&current=1.1.142"));
    EXPECT_EQ(requests.first().method, QByteArray("GET"));
}

// One service goes through the three settings in turn. With None the check itself still succeeds
// and gives a reply; it is offerFromReply that turns this reply into no offer.
TEST_F(VersionCheckTest, ServiceSwitchGivesNoneUpdateOrForcedUpdate)
{
    versions().offer = VersionApiState::Offer::None;
    auto reply = runTask(VersionCheck::checkForUpdate(fixture.controlPlane()));
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(VersionCheck::offerFromReply(*reply).has_value());

    versions().offer = VersionApiState::Offer::Update;
    reply = runTask(VersionCheck::checkForUpdate(fixture.controlPlane()));
    ASSERT_TRUE(reply.has_value());
    auto offer = VersionCheck::offerFromReply(*reply);
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->latestVersion, QStringLiteral("1.2.0"));
    EXPECT_FALSE(offer->forced);
    EXPECT_TRUE(offer->downloadUrl.startsWith(QStringLiteral("https://")));
    EXPECT_TRUE(offer->mirrorUrl.startsWith(QStringLiteral("https://")));
    EXPECT_FALSE(offer->changelog.isEmpty());
    // A SHA-256 digest has 32 bytes, which makes 64 hexadecimal digits.
    EXPECT_EQ(offer->sha256.size(), 64);

    versions().offer = VersionApiState::Offer::Forced;
    reply = runTask(VersionCheck::checkForUpdate(fixture.controlPlane()));
    ASSERT_TRUE(reply.has_value());
    offer = VersionCheck::offerFromReply(*reply);
    ASSERT_TRUE(offer.has_value());
    EXPECT_TRUE(offer->forced);
}

// Whatever goes wrong, the caller gets an empty result, the same for a server error, a dropped
// connection and a malformed body.
TEST_F(VersionCheckTest, FailuresEndTheCheckSilently)
{
    struct Case {
        const char *what;
        std::function<void(VersionCheckTest &)> arrange;
    };
    const std::vector<Case> cases = {
        {"every endpoint 503", [](VersionCheckTest &t) {
             // Puts the fault on both base addresses. The 404 case below puts its fault on base(0)
             // alone and still expects an empty result.
             for (int i = 0; i < 2; ++i)
                 t.fixture.service().setFault(t.fixture.base(i), DevFault::serverError(503));
         }},
        {"404", [](VersionCheckTest &t) { t.fixture.service().setFault(t.fixture.base(0), DevFault::clientError(404)); }},
        {"code 500 inside a 200", [](VersionCheckTest &t) {
             // The other fields look like a real offer, so the code in the body is what has to
             // make the check come back empty.
             t.versions().replyOverride = parse(R"({"code":500,"has_update":true,"latest_version":"9"})");
         }},
        {"code as text", [](VersionCheckTest &t) {
             // The text "200" does not count as the number 200, although the rest of the body
             // would make an offer.
             t.versions().replyOverride = parse(R"({"code":"200","has_update":true,"latest_version":"9"})");
         }},
        {"a list", [](VersionCheckTest &t) { t.versions().replyOverride = parse(R"([1,2])"); }},
        {"dropped connections", [](VersionCheckTest &t) {
             for (int i = 0; i < 2; ++i)
                 t.fixture.service().setFault(t.fixture.base(i), DevFault::drop());
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Faults and the override outlast a case, so both are reset before the next is arranged.
        // Otherwise the 503 faults would still be set during the 404 case, which could then pass
        // without its own fault doing anything.
        fixture.service().clearFaults();
        versions().replyOverride.reset();
        c.arrange(*this);
        EXPECT_FALSE(runTask(VersionCheck::checkForUpdate(fixture.controlPlane())).has_value());
    }
    fixture.service().clearFaults();
}

// Uses one VersionCheck for both calls, because the memory of having run lies in that object. The
// second result is empty although the service still offers the update, and the single logged
// request shows that the service was not asked again.
TEST_F(VersionCheckTest, RunsOncePerRun)
{
    versions().offer = VersionApiState::Offer::Update;
    VersionCheck check;
    EXPECT_FALSE(check.hasRun());
    const auto first = runTask(check.checkOncePerRun(fixture.controlPlane(), [] { return true; }));
    EXPECT_TRUE(first.has_value());
    EXPECT_TRUE(check.hasRun());
    const auto second = runTask(check.checkOncePerRun(fixture.controlPlane(), [] { return true; }));
    EXPECT_FALSE(second.has_value());
    EXPECT_EQ(versionRequests(), 1);
}

// The callback says whether the screen is still there. It is asked before the request and again
// after the reply, and a false at either point gives an empty result.
TEST_F(VersionCheckTest, ScreenGoneBeforeOrDuringTheCheckShowsNothing)
{
    versions().offer = VersionApiState::Offer::Update;
    // Not shown when the time comes: no request at all.
    VersionCheck notShown;
    EXPECT_FALSE(runTask(notShown.checkOncePerRun(fixture.controlPlane(), [] { return false; })).has_value());
    EXPECT_EQ(versionRequests(), 0);

    // Gone while the request was out.
    VersionCheck goneMeanwhile;
    // Counts the calls of the callback: the first makes it 1 and returns true, so the request goes
    // out; the second makes it 2 and returns false, so the reply is dropped.
    int asked = 0;
    EXPECT_FALSE(runTask(goneMeanwhile.checkOncePerRun(fixture.controlPlane(), [&asked] { return ++asked == 1; })).has_value());
    // The one request is that of goneMeanwhile, since notShown had sent none.
    EXPECT_EQ(versionRequests(), 1);
}

TEST(VersionOffer, ReadsTheReplyAsTheDialogNeedsIt)
{
    // Fields a row leaves out keep their defaults and are compared too. A row that names just the
    // latest version therefore also demands an unforced offer with empty addresses, changelog and
    // checksum.
    struct Case {
        const char *reply;
        bool shows = false;
        QString latest = {};
        bool forced = false;
        QString download = {};
        QString mirror = {};
        QString changelog = {};
        QString sha = {};
    };
    const QString two = QStringLiteral("2");
    const std::vector<Case> cases = {
        {.reply = R"({"code":200,"has_update":false,"latest_version":"2.0"})", .shows = false},
        {.reply = R"({"code":200,"has_update":"true","latest_version":"2.0"})", .shows = false},
        {.reply = R"({"code":200,"has_update":true,"latest_version":""})", .shows = false},
        {.reply = R"({"code":200,"has_update":true})", .shows = false},
        {.reply = R"({"code":200,"has_update":true,"latest_version":null})", .shows = false},
        // The version is shown as sent; the others are trimmed.
        {.reply = R"({"code":200,"has_update":true,"latest_version":" 2.0 ","download_url":"  https://d/x  ",
            "changelog":"\n fixes \n","sha256":" ab "})",
         .shows = true, .latest = QStringLiteral(" 2.0 "), .download = QStringLiteral("https://d/x"),
         .changelog = QStringLiteral("fixes"), .sha = QStringLiteral("ab")},
        // Only the boolean true forces.
        {.reply = R"({"code":200,"has_update":true,"latest_version":"2","force_update":1})", .shows = true, .latest = two},
        {.reply = R"({"code":200,"has_update":true,"latest_version":"2","force_update":true})", .shows = true,
         .latest = two, .forced = true},
        // A number is used in its text form.
        {.reply = R"({"code":200,"has_update":true,"latest_version":3})", .shows = true, .latest = QStringLiteral("3")},
        // The first https mirror wins; http ones never count.
        {.reply = R"({"code":200,"has_update":true,"latest_version":"2",
            "mirror_urls":["http://a/x"," https://b/x ","https://c/x"]})",
         .shows = true, .latest = two, .mirror = QStringLiteral("https://b/x")},
        {.reply = R"({"code":200,"has_update":true,"latest_version":"2","mirror_urls":["http://a/x","http://b/x"]})",
         .shows = true, .latest = two},
        {.reply = R"({"code":200,"has_update":true,"latest_version":"2","mirror_urls":null})", .shows = true, .latest = two},
        {.reply = R"({"code":200,"has_update":true,"latest_version":"2","mirror_urls":[5,"https://m/x"]})",
         .shows = true, .latest = two, .mirror = QStringLiteral("https://m/x")},
        // mirror_urls of another kind ends the check without a dialog.
        {.reply = R"({"code":200,"has_update":true,"latest_version":"2","mirror_urls":"https://m/x"})", .shows = false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        const auto offer = VersionCheck::offerFromReply(Json::parse(c.reply));
        // Has to stop the test on a mismatch, because the lines below dereference the offer. For
        // rows that expect no dialog both sides are false, and the loop moves on.
        ASSERT_EQ(offer.has_value(), c.shows);
        if (!offer)
            continue;
        EXPECT_EQ(offer->latestVersion, c.latest);
        EXPECT_EQ(offer->forced, c.forced);
        EXPECT_EQ(offer->downloadUrl, c.download);
        EXPECT_EQ(offer->mirrorUrl, c.mirror);
        EXPECT_EQ(offer->changelog, c.changelog);
        EXPECT_EQ(offer->sha256, c.sha);
    }
}
