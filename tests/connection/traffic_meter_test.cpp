/*
 * Checks the meter's parsing and arithmetic without an engine: hand-written connection lists go
 * straight into applyConnectionList while the tests move the clock themselves, so totals, rates
 * and snapshots can be compared with exact figures. A session must be started before the first
 * poll, because the first rate is measured from that start. Bytes of a connection count as open
 * while the list names it and move to a closed counter once it is gone, and many tests follow that
 * move. The text formatters, the bucket choice and the report's message, body and signature are
 * tested as plain calls that need no meter object.
 */
#include "app/connection/traffic_meter.h"
#include "app/control_plane/account_identity.h"
#include "app/connection/usage_format.h"
#include "app/platform/clock.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"

#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace velto;
using namespace std::chrono_literals;
using Bucket = TrafficMeter::Bucket;

// GoogleTest finds PrintTo by argument-dependent lookup, so the function must live in the
// namespace of QString. These macros open that namespace when Qt is built with one and expand to
// nothing otherwise.
QT_BEGIN_NAMESPACE
// Readable failure messages for texts.
inline void PrintTo(const QString &text, std::ostream *os) { *os << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// The test clock starts here in milliseconds and moves only when a test advances it, so the time
// between two polls is exactly what the test states.
constexpr qint64 kStartMs = 1'700'000'000'000;

// One connection of an engine's list.
Json connection(const std::string &id, qint64 upload, qint64 download, Json chains)
{
    // The counters are running totals of the connection, as the engine lists them, not the growth
    // since the last poll. A test that wants growth must therefore pass the larger figure next
    // time.
    return Json{{"id", id}, {"metadata", {{"network", "tcp"}}}, {"upload", upload}, {"download", download},
                {"chains", std::move(chains)}};
}

QByteArray listOf(std::initializer_list<Json> connections)
{
    Json doc = Json::object();
    // Set before the loop so that a call with no connections still writes an empty array. The
    // meter must treat that as everything having closed.
    doc["connections"] = Json::array();
    for (const Json &c : connections)
        doc["connections"].push_back(c);
    return QByteArray::fromStdString(doc.dump());
}

Json chain(std::initializer_list<const char *> tags)
{
    // Starts as an array so that the result is a list even for one tag. The order of the tags is
    // kept, which the bucket tests depend on when two node tags share a chain.
    Json out = Json::array();
    for (const char *t : tags)
        out.push_back(t);
    return out;
}

// ---- formatting -------------------------------------------------------------

TEST(UsageFormatTest, FormatSpeedRoundsAtTheStatedDecimals)
{
    struct Case {
        double bytesPerSecond;
        const char *expected;
    };
    // The unit is chosen from the unrounded value and the rounding comes after, so 1048575 is
    // still below the MB step and prints as 1024.0 KB/s. Zero, negative and NaN rates share one
    // text. MB/s is the largest unit: 4096 MB/s does not become a GB figure.
    const Case cases[] = {
        {0, "0 B/s"},
        {-12, "0 B/s"},
        {std::numeric_limits<double>::quiet_NaN(), "0 B/s"},
        {0.4, "0 B/s"},
        {1, "1 B/s"},
        {1023.4, "1023 B/s"},
        // Below the threshold before rounding: stays in B/s.
        {1023.6, "1024 B/s"},
        {1024, "1.0 KB/s"},
        {1536, "1.5 KB/s"},
        {1024 * 10.04, "10.0 KB/s"},
        {1024 * 10.06, "10.1 KB/s"},
        {1048575, "1024.0 KB/s"},
        {1048576, "1.00 MB/s"},
        {1048576 * 1.5, "1.50 MB/s"},
        {1048576 * 123.456, "123.46 MB/s"},
        {1048576.0 * 4096, "4096.00 MB/s"},
    };
    // The input is printed on failure, since the two texts alone would not tell which row of the
    // table failed.
    for (const Case &c : cases)
        EXPECT_EQ(formatSpeed(c.bytesPerSecond), QString::fromLatin1(c.expected)) << c.bytesPerSecond;
}

TEST(UsageFormatTest, FormatBytesRoundsAtTheStatedDecimals)
{
    struct Case {
        qint64 bytes;
        const char *expected;
    };
    const qint64 KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
    // Same rule as for speeds, with GB as one more step: 1126 / 1024 is 1.0996 and prints as 1.1
    // KB, while one byte less than a GB prints as 1024.00 MB. Nothing lies above GB, so 3000 GB
    // stays in that unit.
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1126, "1.1 KB"},
        {MiB - 1, "1024.0 KB"},
        {MiB, "1.00 MB"},
        {MiB + MiB / 2, "1.50 MB"},
        {GiB - 1, "1024.00 MB"},
        {GiB, "1.00 GB"},
        {5 * GiB + GiB / 2, "5.50 GB"},
        {3000 * GiB, "3000.00 GB"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(formatBytes(c.bytes), QString::fromLatin1(c.expected)) << c.bytes;
}

// ---- buckets ------------------------------------------------------------------

TEST(TrafficMeterBucketTest, BucketComesFromTheTagPrefixes)
{
    struct Case {
        QStringList chains;
        Bucket expected;
    };
    // Free is the fallback: custom and fallback nodes land there because no shared prefix matches,
    // and so does the bare tag "shared", which lacks the underscore. A residential tag also begins
    // with "shared_", so the longer prefix has to be tested over the whole chain before the
    // shorter one may decide.
    const Case cases[] = {
        {{"shared_HK_node_0", "outbound-hk", "outbound-auto"}, Bucket::Shared},
        {{"shared_res_JP_node_3", "outbound-jp"}, Bucket::Residential},
        // Residential wins wherever it stands in the chain.
        {{"shared_HK_node_1", "shared_res_JP_node_0"}, Bucket::Residential},
        {{"shared_res_JP_node_0", "shared_HK_node_1"}, Bucket::Residential},
        {{"free_AUTO_node_0", "outbound-auto"}, Bucket::Free},
        {{"custom_CUSTOM_node_2", "outbound-custom"}, Bucket::Free},
        {{"fb_node_0", "outbound-fallback", "outbound-auto"}, Bucket::Free},
        // The prefix test is case-sensitive and anchored.
        {{"Shared_HK_node_0"}, Bucket::Free},
        {{"SHARED_RES_HK_node_0"}, Bucket::Free},
        {{"outbound-shared_HK"}, Bucket::Free},
        {{"shared"}, Bucket::Free},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TrafficMeter::bucketForChains(c.chains), c.expected) << c.chains.join(QLatin1Char(',')).toStdString();
}

// ---- polls --------------------------------------------------------------------

class TrafficMeterPollTest : public ::testing::Test {
protected:
    // The clock is set before the session starts because the start is the base of the first rate.
    // With the real time as base, the first poll of each test would show a rate nobody could
    // predict.
    void SetUp() override
    {
        velto::testing::ensureApp();
        Clock::setForTesting(kStartMs);
        meter = std::make_unique<TrafficMeter>(identity, velto::ControlPlaneApi());
        meter->startTrafficSession();
    }
    void TearDown() override
    {
        // The meter goes first, while the test clock still applies, so its timers and time
        // readings never meet the switch back to real time.
        meter.reset();
        Clock::resetForTesting();
    }

    // A poll `afterMs` after the previous one.
    bool pollAfter(qint64 afterMs, const QByteArray &body)
    {
        // The clock moves before the list is applied, so the meter sees exactly afterMs as the
        // elapsed time. The result is false when the body was refused; the clock has moved even
        // then.
        Clock::advanceForTesting(afterMs);
        return meter->applyConnectionList(body);
    }

    // The order of these members counts: the temporary preferences are in place before the
    // identity is constructed, and the meter, declared last, would be destroyed before both.
    velto::testing::TempPreferences prefs;
    AccountIdentity identity;
    std::unique_ptr<TrafficMeter> meter;
};

// An entry that cannot be counted is skipped and the poll still succeeds, unlike a member of the
// wrong type, which refuses the whole list. A direct, block or dns-out tag excludes the connection
// wherever it stands in the chain and in whatever case these rows write it.
TEST_F(TrafficMeterPollTest, OnlyProxiedConnectionsWithAnIdAreCounted)
{
    struct Case {
        const char *name;
        Json element;
        bool counted;
    };
    const Case cases[] = {
        {"node", connection("a", 10, 20, chain({"shared_HK_node_0", "outbound-auto"})), true},
        {"DIRECT in capitals", connection("a", 10, 20, chain({"DIRECT"})), false},
        {"direct after a node tag", connection("a", 10, 20, chain({"shared_HK_node_0", "direct"})), false},
        {"block", connection("a", 10, 20, chain({"Block"})), false},
        {"dns-out", connection("a", 10, 20, chain({"dns-out"})), false},
        {"empty chains", connection("a", 10, 20, Json::array()), false},
        {"no chains", Json{{"id", "a"}, {"upload", 10}, {"download", 20}}, false},
        {"no id", Json{{"upload", 10}, {"download", 20}, {"chains", chain({"shared_HK_node_0"})}}, false},
        {"empty id", connection("", 10, 20, chain({"shared_HK_node_0"})), false},
        {"not an object", Json("shared_HK_node_0"), false},
    };
    for (const Case &c : cases) {
        // A new meter for each case: on the old one, a connection missing from the next list would
        // keep its 30 bytes in the closed counter and the uncounted cases would not read 0.
        meter = std::make_unique<TrafficMeter>(identity, velto::ControlPlaneApi());
        meter->startTrafficSession();
        // The element is wrapped with an explicit array call so that the list holds exactly one
        // entry of whatever type the case gives, including a plain string.
        Json doc = {{"connections", Json::array({c.element})}};
        ASSERT_TRUE(pollAfter(2000, QByteArray::fromStdString(doc.dump()))) << c.name;
        EXPECT_EQ(meter->sharedTotal(), c.counted ? 30 : 0) << c.name;
        EXPECT_EQ(meter->freeTotal(), 0) << c.name;
        EXPECT_EQ(meter->openConnectionCount(), c.counted ? 1 : 0) << c.name;
    }
}

TEST_F(TrafficMeterPollTest, TotalsGrowInTheirOwnBuckets)
{
    ASSERT_TRUE(pollAfter(2000, listOf({connection("s", 100, 1000, chain({"shared_HK_node_0", "outbound-auto"})),
                                        connection("r", 5, 50, chain({"shared_res_JP_node_1", "outbound-jp"})),
                                        connection("f", 1, 9, chain({"free_AUTO_node_0"})),
                                        connection("d", 7000, 7000, chain({"direct"}))})));
    EXPECT_EQ(meter->sharedTotal(), 1100);
    EXPECT_EQ(meter->residentialTotal(), 55);
    EXPECT_EQ(meter->freeTotal(), 10);
    // Paid is shared plus residential, 1100 + 55. The 14000 direct bytes appear in no figure.
    EXPECT_EQ(meter->lastSnapshot().paidBytesTotal, 1155);
    EXPECT_EQ(meter->lastSnapshot().freeBytesTotal, 10);
}

TEST_F(TrafficMeterPollTest, ClosedConnectionsKeepTheirBytesAndTheTotalsNeverDrop)
{
    ASSERT_TRUE(pollAfter(2000, listOf({connection("a", 300, 700, chain({"shared_HK_node_0"})),
                                        connection("b", 40, 60, chain({"shared_HK_node_0"})),
                                        connection("c", 10, 10, chain({"free_AUTO_node_0"}))})));
    EXPECT_EQ(meter->sharedTotal(), 1100);

    // "a" closed; "b" grew by 100 bytes of download.
    ASSERT_TRUE(pollAfter(2000, listOf({connection("b", 40, 160, chain({"shared_HK_node_0"})),
                                        connection("c", 10, 10, chain({"free_AUTO_node_0"}))})));
    // The 300 + 700 bytes last seen for "a" move to the closed counter. The total is then 1000
    // closed plus 40 + 160 open for "b", which is 1200.
    EXPECT_EQ(meter->closedSharedBytes(), 1000);
    EXPECT_EQ(meter->sharedTotal(), 1200);
    EXPECT_EQ(meter->closedFreeBytes(), 0);
    EXPECT_EQ(meter->freeTotal(), 20);
    // The open upload sum fell from 350 to 50: no upload rate.
    EXPECT_EQ(meter->lastSnapshot().uploadSpeed, QStringLiteral("0 B/s"));
    EXPECT_EQ(meter->lastSnapshot().downloadSpeed, QStringLiteral("50 B/s"));

    // Everything closed.
    ASSERT_TRUE(pollAfter(2000, listOf({})));
    EXPECT_EQ(meter->closedSharedBytes(), 1200);
    EXPECT_EQ(meter->closedFreeBytes(), 20);
    EXPECT_EQ(meter->sharedTotal(), 1200);
    EXPECT_EQ(meter->freeTotal(), 20);
    EXPECT_EQ(meter->openConnectionCount(), 0);
    EXPECT_EQ(meter->lastSnapshot().downloadSpeed, QStringLiteral("0 B/s"));
}

TEST_F(TrafficMeterPollTest, RatesUseTheTimeBetweenPollsButAtLeastHalfASecond)
{
    struct Case {
        qint64 afterMs;
        qint64 uploadGrowth;
        qint64 downloadGrowth;
        const char *upload;
        const char *download;
    };
    // Each row continues the session of the row before. The half-second floor also covers polls at
    // the same instant, where a plain division would be by zero: 100 bytes over 0.5 s give 200
    // B/s. In the last row 3 MB over 4 s are 786432 bytes a second, or 768.0 KB/s.
    const Case cases[] = {
        {2000, 2048, 4096, "1.0 KB/s", "2.0 KB/s"},
        // No download growth: the growth of the totals (here the upload) stands in.
        {1000, 512, 0, "512 B/s", "512 B/s"},
        // 0.2 s apart: divided by 0.5 s.
        {200, 100, 1024, "200 B/s", "2.0 KB/s"},
        {0, 100, 0, "200 B/s", "200 B/s"},
        {4000, 0, 3 * 1048576, "0 B/s", "768.0 KB/s"},
    };
    qint64 up = 0, down = 0;
    for (const Case &c : cases) {
        // The growths are added up because the list carries running totals; passing the growth
        // itself would look like a counter that fell.
        up += c.uploadGrowth;
        down += c.downloadGrowth;
        ASSERT_TRUE(pollAfter(c.afterMs, listOf({connection("a", up, down, chain({"shared_HK_node_0"}))})));
        EXPECT_EQ(meter->lastSnapshot().uploadSpeed, QString::fromLatin1(c.upload)) << c.afterMs;
        EXPECT_EQ(meter->lastSnapshot().downloadSpeed, QString::fromLatin1(c.download)) << c.afterMs;
    }
}

TEST_F(TrafficMeterPollTest, DownloadRateFallsBackToTheGrowthOfTheTotals)
{
    ASSERT_TRUE(pollAfter(2000, listOf({connection("a", 0, 4000, chain({"free_AUTO_node_0"}))})));
    // "a" closed and "b" opened: the open download sum fell, but the
    // session's bytes grew by 2000.
    ASSERT_TRUE(pollAfter(2000, listOf({connection("b", 0, 2000, chain({"free_AUTO_node_0"}))})));
    EXPECT_EQ(meter->freeTotal(), 6000);
    // The open sum went from 4000 to 2000, but the session's total went from 4000 to 6000, and
    // 2000 bytes over 2 s make 1000 B/s.
    EXPECT_EQ(meter->lastSnapshot().downloadSpeed, QStringLiteral("1000 B/s"));
    EXPECT_EQ(meter->lastSnapshot().uploadSpeed, QStringLiteral("0 B/s"));
}

TEST_F(TrafficMeterPollTest, ABodyOfAnotherShapeChangesNothing)
{
    ASSERT_TRUE(pollAfter(2000, listOf({connection("a", 10, 90, chain({"shared_HK_node_0"}))})));
    const TrafficSnapshot before = meter->lastSnapshot();
    // Each body breaks at a different level: the syntax, the top-level type, the type of the list,
    // a counter and a chain. The fourth one names the open connection "a" and the fifth leaves it
    // out, so applying either even in part would change the figures checked below.
    const QByteArray bodies[] = {
        QByteArray("not json"),
        QByteArray("[]"),
        QByteArray(R"({"connections": {"a": 1}})"),
        QByteArray(R"({"connections": [{"id": "a", "upload": "10", "download": 0, "chains": ["shared_HK_node_0"]}]})"),
        QByteArray(R"({"connections": [{"id": "b", "upload": 1, "download": 0, "chains": "shared_HK_node_0"}]})"),
    };
    for (const QByteArray &body : bodies) {
        EXPECT_FALSE(pollAfter(2000, body)) << body.toStdString();
        EXPECT_EQ(meter->sharedTotal(), 100);
        EXPECT_EQ(meter->openConnectionCount(), 1);
        EXPECT_EQ(meter->lastSnapshot(), before);
    }
    // The open connection was not taken for closed either.
    EXPECT_EQ(meter->closedSharedBytes(), 0);
    // A list without "connections" is an engine with nothing open.
    EXPECT_TRUE(pollAfter(2000, QByteArray("{}")));
    // The accepted empty list closes "a", and its 10 + 90 bytes move over. This also shows that
    // the refused bodies had left the open connection in place.
    EXPECT_EQ(meter->closedSharedBytes(), 100);
}

TEST_F(TrafficMeterPollTest, OnlyTheTopLevelListAndEachConnectionsOwnMembersCount)
{
    // Look-alike members inside other structures must not be taken for the
    // ones the meter reads.
    const QByteArray body = R"({
        "memory": {"connections": [{"id": "x", "upload": 1, "download": 1, "chains": ["shared_A"]}]},
        "connections": [
            [{"id": "in-array", "upload": 1, "download": 1, "chains": ["shared_A"]}],
            null, 3, "text",
            {"metadata": {"id": "meta", "chains": "not a list", "upload": "no"},
             "id": "a", "upload": 100, "download": null, "chains": ["shared_HK_node_0", {"tag": "direct"}],
             "rule": ["chains", {"chains": 1}]},
            {"id": {"nested": 1}, "upload": 5, "download": 5, "chains": ["shared_HK_node_0"]},
            {"id": "b", "upload": 7, "download": 8, "chains": null},
            {"chains": ["free_AUTO_node_0"], "download": 3e2, "upload": 0, "id": "late-id"}
        ],
        "uploadTotal": 0
    })";
    ASSERT_TRUE(pollAfter(2000, body));
    // Only "a" adds here: its null download counts as 0, and the object inside its chains is
    // ignored, so it does not turn the connection direct. The members under "metadata" neither
    // replace its id nor refuse the list with their wrong types.
    EXPECT_EQ(meter->sharedTotal(), 100);
    // Here "id" comes after the counters, so an entry can be judged only once all its members are
    // read. 3e2 is taken as 300 bytes.
    EXPECT_EQ(meter->freeTotal(), 300);
    EXPECT_EQ(meter->openConnectionCount(), 2);
}

TEST_F(TrafficMeterPollTest, NumbersAreTruncatedToWholeBytes)
{
    ASSERT_TRUE(pollAfter(
        2000, QByteArray(R"({"connections": [{"id": 7, "upload": 10.9, "download": 5.5, "chains": ["shared_HK_node_0"]}]})")));
    // Each counter is cut before the addition: 10 + 5 is 15, while cutting the sum 16.4 would give
    // 16. The numeric id 7 is accepted as an id.
    EXPECT_EQ(meter->sharedTotal(), 15);
}

// Byte counters come from the engine's controller: every figure is checked
// before it is turned into a whole number, and a list carrying one out of
// range is of another shape (nothing changes).
TEST_F(TrafficMeterPollTest, ByteCountersOutOfRangeAreRefusedBeforeAnyConversion)
{
    struct Case {
        const char *name;
        const char *upload;
        bool accepted;
        qint64 total;
    };
    // The limit is 2^53, up to which a double holds every whole number. One above it would round
    // down to the limit as a double, so a whole number has to be compared as one. The sign is
    // tested before the fraction is cut, otherwise -0.5 would pass as 0; negative zero is not
    // below zero and passes.
    const Case cases[] = {
        {"the largest counter taken", "9007199254740992", true, 9007199254740992 + 5},
        {"the same as a real number", "9007199254740992.0", true, 9007199254740992 + 5},
        {"a fraction below it", "1500.75", true, 1505},
        {"zero", "0", true, 5},
        {"one above the largest", "9007199254740993", false, 0},
        {"1e300", "1e300", false, 0},
        {"the largest signed 64-bit figure", "9223372036854775807", false, 0},
        {"the largest unsigned 64-bit figure", "18446744073709551615", false, 0},
        {"beyond 64 bits", "36893488147419103232", false, 0},
        {"negative", "-5", false, 0},
        {"a negative fraction", "-0.5", false, 0},
        {"negative zero", "-0.0", true, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        meter = std::make_unique<TrafficMeter>(identity, velto::ControlPlaneApi());
        meter->startTrafficSession();
        // The body is put together as text because the spelling is what is tested: a JSON value
        // would already have turned "9007199254740992.0" or "1e300" into a number and might write
        // it differently.
        const QByteArray body = QByteArray(R"({"connections": [{"id": "a", "upload": )") + c.upload
            + R"(, "download": 5, "chains": ["shared_HK_node_0"]}]})";
        EXPECT_EQ(pollAfter(2000, body), c.accepted);
        EXPECT_EQ(meter->sharedTotal(), c.total);
        EXPECT_EQ(meter->openConnectionCount(), c.accepted ? 1 : 0);
    }
}

// Sums over many connections at the largest counter stay at the largest
// figure instead of wrapping to a negative one.
TEST_F(TrafficMeterPollTest, TotalsOfManyHugeConnectionsNeverWrap)
{
    // With counters of 2^53, 2048 connections with two counters each come to 2^65, far beyond the
    // 2^63 - 1 that qint64 can hold, so the additions must stop at the limit.
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    Json doc = Json::object();
    doc["connections"] = Json::array();
    for (int i = 0; i < 2048; ++i)
        doc["connections"].push_back(connection("c" + std::to_string(i), TrafficMeter::kMaxCounterBytes,
                                                TrafficMeter::kMaxCounterBytes, chain({"shared_HK_node_0"})));
    ASSERT_TRUE(pollAfter(2000, QByteArray::fromStdString(doc.dump())));
    EXPECT_EQ(meter->sharedTotal(), kMax);
    EXPECT_GT(meter->lastSnapshot().paidBytesTotal, 0);
    // All of them close: the closed counter holds at the largest figure too.
    ASSERT_TRUE(pollAfter(2000, listOf({})));
    EXPECT_EQ(meter->closedSharedBytes(), kMax);
    // The total is the closed counter plus the open bytes. It must not move although the counter
    // it now rests on is already at the limit.
    EXPECT_EQ(meter->sharedTotal(), kMax);
}

TEST_F(TrafficMeterPollTest, SnapshotsReachListenersOnALaterTurnInOrder)
{
    QList<TrafficSnapshot> seen;
    // Without a context object the lambda runs directly when the signal is emitted. The delay
    // checked below therefore comes from the meter and not from a queued connection.
    QObject::connect(meter.get(), &TrafficMeter::snapshot, [&](const TrafficSnapshot &s) { seen.append(s); });
    ASSERT_TRUE(pollAfter(2000, listOf({connection("a", 0, 1024, chain({"free_AUTO_node_0"}))})));
    ASSERT_TRUE(pollAfter(2000, listOf({connection("a", 0, 3072, chain({"free_AUTO_node_0"}))})));
    // Nothing has arrived although both polls are done, so a listener is never called from inside
    // applyConnectionList.
    EXPECT_TRUE(seen.isEmpty());
    velto::testing::waitUntil([&] { return seen.size() == 2; });
    ASSERT_EQ(seen.size(), 2);
    // Each snapshot holds the figures of its own poll: 1024 bytes over 2 s, then 2048 more over
    // the next 2 s. A shared pending snapshot would have shown the second figures twice.
    EXPECT_EQ(seen[0], (TrafficSnapshot{QStringLiteral("0 B/s"), QStringLiteral("512 B/s"), 0, 1024}));
    EXPECT_EQ(seen[1], (TrafficSnapshot{QStringLiteral("0 B/s"), QStringLiteral("1.0 KB/s"), 0, 3072}));
}

// ---- sessions -------------------------------------------------------------------

TEST_F(TrafficMeterPollTest, ASessionStartsOnceAndStartsAfreshAfterAStop)
{
    const QString first = meter->sessionId();
    EXPECT_EQ(first.size(), TrafficMeter::kSessionIdDigits);
    // The pattern spells out twelve digits, so a change of kSessionIdDigits fails here as well as
    // a change of the alphabet.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{12}$")).match(first).hasMatch()) << first.toStdString();
    EXPECT_TRUE(meter->timersActive());
    ASSERT_TRUE(pollAfter(2000, listOf({connection("a", 1, 2, chain({"free_AUTO_node_0"}))})));

    // A start while running (an engine restart) keeps the session.
    meter->startTrafficSession();
    // Both checks matter: a new id or cleared counters on a repeated start would split or lose the
    // usage of one session.
    EXPECT_EQ(meter->sessionId(), first);
    EXPECT_EQ(meter->freeTotal(), 3);

    // No bytes beyond what was acknowledged would go out here: stop with a
    // session whose counters are zero, so no control plane is needed.
    meter = std::make_unique<TrafficMeter>(identity, velto::ControlPlaneApi());
    meter->startTrafficSession();
    QList<TrafficSnapshot> seen;
    QObject::connect(meter.get(), &TrafficMeter::snapshot, [&](const TrafficSnapshot &s) { seen.append(s); });
    velto::testing::runTask(meter->stopTrafficSession());
    EXPECT_FALSE(meter->isRunning());
    EXPECT_FALSE(meter->timersActive());
    // The zero snapshot is delivered on a later turn like the others, so it may not have arrived
    // when the stop has finished.
    velto::testing::waitUntil([&] { return !seen.isEmpty(); });
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0], TrafficSnapshot::zero());
    EXPECT_EQ(seen[0].uploadSpeed, QStringLiteral("0 B/s"));

    const QString stoppedId = meter->sessionId();
    meter->startTrafficSession();
    EXPECT_NE(meter->sessionId(), stoppedId);
    EXPECT_EQ(meter->freeTotal(), 0);
}

// ---- report signing ---------------------------------------------------------------

TEST(TrafficMeterReportTest, MessageAndBodyCarryTheDeltasInTheirFixedOrder)
{
    UsageReport report{QStringLiteral("ab12"), 0, 0, 2048, QStringLiteral("0123456789ab")};
    // Zero deltas are written out and not left away, so each figure keeps its place between the
    // colons.
    EXPECT_EQ(TrafficMeter::usageMessage(report), QStringLiteral("ab12:0:0:2048:0123456789ab"));
    // The comparison is byte for byte, so the order of the keys and the absence of spaces are part
    // of what is fixed here.
    EXPECT_EQ(TrafficMeter::usageBody(report),
              QByteArray(R"({"uid_hash":"ab12","delta_shared_bytes":0,"delta_residential_bytes":0,)"
                         R"("delta_free_bytes":2048,"session_id":"0123456789ab"})"));
}

TEST(TrafficMeterReportTest, SignatureIsLowerCaseHexHmacSha256KeyedByTheTicket)
{
    // RFC 4231, test case 2.
    EXPECT_EQ(TrafficMeter::usageSignature(QStringLiteral("Jefe"), QStringLiteral("what do ya want for nothing?")),
              QStringLiteral("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    // The accented letter takes two bytes in UTF-8 and one in Latin-1, so this ticket shows that
    // the key is encoded as UTF-8, which an ASCII key could not.
    const QString ticket = QStringLiteral("vt1.t\u00e9st");
    const QString message = QStringLiteral("uid:1:2:3:abcdefabcdef");
    EXPECT_EQ(TrafficMeter::usageSignature(ticket, message),
              QString::fromLatin1(
                  QMessageAuthenticationCode::hash(message.toUtf8(), ticket.toUtf8(), QCryptographicHash::Sha256).toHex()));
}

} // namespace
