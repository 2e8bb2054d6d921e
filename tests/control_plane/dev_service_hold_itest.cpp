// The local control-plane service's hold switch: a reply is made when its
// request arrives and sent when the hold lets it go.
#include "app/control_plane/control_plane_api.h"
#include "app/platform/detached.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"
#include "tools/dev_service/dev_service.h"

#include <gtest/gtest.h>

#include <memory>

using namespace velto;
using velto::dev::DevHold;
using velto::testing::runTask;
using velto::testing::waitUntil;

namespace {

// kWait is twice kLimit, so a call that is never released meets its own limit before the test
// stops waiting for it. A held reply has to be released within five seconds of the request.
constexpr auto kLimit = std::chrono::seconds(5);
constexpr auto kWait = std::chrono::seconds(10);

// Written by the coroutine and polled by the test. done is set after reply, so a waiter that sees
// done can read reply.
struct Reply {
    bool done = false;
    ControlPlaneReply reply;
};

// The parameters are taken by value because the detached coroutine runs on after the calling
// statement. The shared pointer keeps the result alive even if a failed ASSERT ends the test
// early. If getJson throws, done stays false and the waiter runs into kWait.
QCoro::Task<> getInto(ControlPlaneApi api, QString url, std::shared_ptr<Reply> out)
{
    out->reply = co_await api.getJson(url, kLimit, {});
    out->done = true;
}

QMap<QString, QString> jsonHeaders()
{
    return {{QStringLiteral("Content-Type"), QStringLiteral("application/json")}};
}

} // namespace

TEST(DevServiceHold, RepliesShowTheStateOfTheirArrivalAndComeWhenReleased)
{
    velto::testing::DevServiceFixture fixture;
    auto &service = fixture.service();
    QString state = QStringLiteral("first");
    // state is captured by reference, so each body shows the value state has when the handler
    // runs.
    service.route("GET", QStringLiteral("/state"), [&state](const velto::dev::DevRequest &) {
        return velto::dev::DevResponse::json(200, ("{\"state\":\"" + state + "\"}").toUtf8());
    });
    const QString url = fixture.baseUrl(0) + QStringLiteral("/state");

    // Only the next matching request is caught; the second passes.
    const int hold = service.holdReplies(DevHold{QStringLiteral("/state"), "GET", 1, std::nullopt});
    auto held = std::make_shared<Reply>();
    runDetached(getInto(fixture.controlPlane(), url, held), "TEST");
    // The first request must be caught before state changes. Otherwise it could be answered with
    // "second", or the next request could use up the one-reply hold in its place.
    ASSERT_TRUE(waitUntil([&] { return service.heldCount(hold) == 1; }, kWait));
    state = QStringLiteral("second");
    const ControlPlaneReply passed = runTask(fixture.controlPlane().getJson(url, kLimit, {}));
    EXPECT_EQ(passed.json()["state"], "second");
    // The later request has been answered while the earlier one still waits, so the hold delays
    // just the reply it caught.
    EXPECT_FALSE(held->done);

    service.releaseHeld(hold);
    ASSERT_TRUE(waitUntil([&] { return held->done; }, kWait));
    EXPECT_EQ(held->reply.status, 200);
    EXPECT_EQ(held->reply.json()["state"], "first");
    EXPECT_EQ(service.heldCount(), 0);
}

TEST(DevServiceHold, TheServiceProgramTakesItOverHttp)
{
    velto::testing::DevServiceFixture fixture;
    const QString base = fixture.baseUrl(0);
    const ControlPlaneReply set = runTask(fixture.controlPlane().postJson(
        base + QStringLiteral("/dev/hold"), QStringLiteral(R"({"path_prefix":"/generate_204","method":"GET"})"),
        jsonHeaders(), kLimit));
    ASSERT_EQ(set.status, 200);
    // The number in the JSON reply is the same handle that heldCount takes in-process, so the HTTP
    // route and the C++ calls work on one set of holds.
    const int hold = set.json()["hold"].get<int>();

    auto held = std::make_shared<Reply>();
    runDetached(getInto(fixture.controlPlane(), base + QStringLiteral("/generate_204"), held), "TEST");
    ASSERT_TRUE(waitUntil([&] { return fixture.service().heldCount(hold) == 1; }, kWait));
    const ControlPlaneReply released = runTask(fixture.controlPlane().postJson(
        base + QStringLiteral("/dev/hold/release"), QStringLiteral(R"({"hold":%1})").arg(hold), jsonHeaders(), kLimit));
    EXPECT_EQ(released.json()["released"], 1);
    ASSERT_TRUE(waitUntil([&] { return held->done; }, kWait));
    EXPECT_EQ(held->reply.status, 204);
}
