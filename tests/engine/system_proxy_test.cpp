#include "app/engine/system_proxy.h"

#include "support/async_test.h"
#include "support/fake_command.h"
#include "support/test_environment.h"

#include <QCoroTask>
#include <gtest/gtest.h>

using namespace velto;
using velto::testing::FakeCommand;

namespace {

const QByteArray kListing =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "Wi-Fi\n"
    "*Bluetooth PAN\n"
    "  USB 10/100/1000 LAN  \n"
    "\n"
    "*Thunderbolt Bridge\n"
    "iPhone USB";

const QStringList kEnabled{QStringLiteral("Wi-Fi"), QStringLiteral("USB 10/100/1000 LAN"),
                           QStringLiteral("iPhone USB")};

QStringList listCall()
{
    return {QStringLiteral("-listallnetworkservices")};
}

QList<QStringList> onCommands(const QString &service, const QString &port)
{
    const QString host = QStringLiteral("127.0.0.1");
    return {
        {QStringLiteral("-setwebproxy"), service, host, port},
        {QStringLiteral("-setsecurewebproxy"), service, host, port},
        {QStringLiteral("-setsocksfirewallproxy"), service, host, port},
        {QStringLiteral("-setwebproxystate"), service, QStringLiteral("on")},
        {QStringLiteral("-setsecurewebproxystate"), service, QStringLiteral("on")},
        {QStringLiteral("-setsocksfirewallproxystate"), service, QStringLiteral("on")},
    };
}

QList<QStringList> offCommands(const QString &service)
{
    return {
        {QStringLiteral("-setwebproxystate"), service, QStringLiteral("off")},
        {QStringLiteral("-setsecurewebproxystate"), service, QStringLiteral("off")},
        {QStringLiteral("-setsocksfirewallproxystate"), service, QStringLiteral("off")},
    };
}

QList<QStringList> expectedToggle(bool on, const QString &port = {})
{
    QList<QStringList> expected{listCall()};
    for (const QString &service : kEnabled)
        expected += on ? onCommands(service, port) : offCommands(service);
    return expected;
}

QList<QStringList> recorded(const FakeCommand &fake)
{
    QList<QStringList> result;
    for (const auto &call : fake.calls(QStringLiteral("networksetup")))
        result.append(call.arguments);
    return result;
}

class SystemProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto::testing::ensureApp();
        fake.install(QStringLiteral("networksetup"), kListing);
    }

    FakeCommand fake;
    // The note of a proxy left on lives in a store of the test's own.
    velto::testing::TempPreferences prefs;
    SystemProxy proxy;
};

} // namespace

TEST(SystemProxyServiceFilter, KeepsOnlyEnabledServices)
{
    struct Case {
        const char *line;
        bool enabled;
    };
    const Case cases[] = {
        {"Wi-Fi", true},
        {"USB 10/100/1000 LAN", true},
        {"", false},
        {"An asterisk (*) denotes that a network service is disabled.", false},
        {"*Bluetooth PAN", false},
        {"* Wi-Fi", false},
        {"Anasterisk", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SystemProxy::isEnabledNetworkService(QString::fromUtf8(c.line)), c.enabled) << c.line;
    EXPECT_EQ(SystemProxy::enabledServices(QString::fromUtf8(kListing)), kEnabled);
}

TEST_F(SystemProxyTest, OnSetsAllThreeProxiesOfEveryEnabledService)
{
    QCoro::waitFor(proxy.setSystemProxy(true, 7890));
    EXPECT_EQ(recorded(fake), expectedToggle(true, QStringLiteral("7890")));
    EXPECT_TRUE(proxy.mayBeOn());
    for (const QString &service : kEnabled)
        EXPECT_EQ(proxy.state(service, SystemProxy::Kind::Socks), SystemProxy::State::On);
}

TEST_F(SystemProxyTest, DefaultPortIsTheLocalMixedPort)
{
    QCoro::waitFor(proxy.setSystemProxy(true));
    EXPECT_EQ(recorded(fake), expectedToggle(true, QStringLiteral("10808")));
}

TEST_F(SystemProxyTest, OffOnlyTurnsTheThreeStatesOff)
{
    QCoro::waitFor(proxy.setSystemProxy(false));
    EXPECT_EQ(recorded(fake), expectedToggle(false));
    EXPECT_FALSE(proxy.mayBeOn());
}

TEST_F(SystemProxyTest, FailingCommandsDoNotStopTheToggle)
{
    // Exit codes and output are not examined.
    fake.installScript(QStringLiteral("networksetup"),
                       QStringLiteral("if [ \"$1\" = -listallnetworkservices ]; then printf '%s' '%1'; exit 0; fi\n"
                                      "echo 'Error: no such service' >&2\nexit 4")
                           .arg(QString::fromUtf8(kListing)));
    QCoro::waitFor(proxy.setSystemProxy(true, 1080));
    EXPECT_EQ(recorded(fake), expectedToggle(true, QStringLiteral("1080")));
}

TEST_F(SystemProxyTest, CommandThatCannotStartEndsTheToggleSilently)
{
    // The fake removes itself after the second service command, so the third
    // cannot be started; no later service is touched.
    fake.installScript(QStringLiteral("networksetup"),
                       QStringLiteral("if [ \"$1\" = -listallnetworkservices ]; then printf '%s' '%1'; exit 0; fi\n"
                                      "if [ \"$1\" = -setsecurewebproxy ]; then rm -f \"$0\"; fi")
                           .arg(QString::fromUtf8(kListing)));
    QCoro::waitFor(proxy.setSystemProxy(true, 1080));
    const QList<QStringList> expected = expectedToggle(true, QStringLiteral("1080")).mid(0, 3);
    EXPECT_EQ(recorded(fake), expected);
}

TEST_F(SystemProxyTest, MissingCommandEndsSilently)
{
    // A PATH with nothing on it: as on a machine without networksetup.
    const QByteArray savedPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(fake.directory() + QStringLiteral("/empty")));
    QCoro::waitFor(proxy.setSystemProxy(true, 1080));
    QCoro::waitFor(proxy.setSystemProxy(false));
    QCoro::waitFor(proxy.switchOffForQuit());
    qputenv("PATH", savedPath);
    EXPECT_TRUE(recorded(fake).isEmpty());
}

TEST_F(SystemProxyTest, TogglesRunInTheOrderAskedFor)
{
    // Three toggles asked for at once must not interleave, and the last one
    // asked for decides the final state.
    auto first = proxy.setSystemProxy(false);
    auto second = proxy.setSystemProxy(true, 2000);
    auto third = proxy.setSystemProxy(false);
    QCoro::waitFor(std::move(first));
    QCoro::waitFor(std::move(second));
    QCoro::waitFor(std::move(third));
    EXPECT_EQ(recorded(fake),
              expectedToggle(false) + expectedToggle(true, QStringLiteral("2000")) + expectedToggle(false));
    EXPECT_FALSE(proxy.mayBeOn());
}

namespace {

// What the recorded commands left, per service and proxy kind: the word of
// the last state command ("on" / "off"), absent when none ran.
QMap<QString, QString> finalStates(const FakeCommand &fake)
{
    QMap<QString, QString> states;
    for (const QStringList &call : recorded(fake)) {
        if (call.size() == 3 && call.first().endsWith(QStringLiteral("proxystate")))
            states[call.at(1) + QLatin1Char(' ') + call.first()] = call.at(2);
    }
    return states;
}

// A networksetup that takes a while per run, so that a quit lands while a
// toggle is in flight; the state commands of `failing` ("on" or "off")
// exit with an error.
void installSlow(FakeCommand &fake, const QString &failing = {})
{
    fake.installScript(QStringLiteral("networksetup"),
                       QStringLiteral("if [ \"$1\" = -listallnetworkservices ]; then printf '%s' '%1'; exit 0; fi\n"
                                      "sleep 0.1\n"
                                      "if [ -n '%2' ] && [ \"$3\" = '%2' ]; then exit 1; fi\n")
                           .arg(QString::fromUtf8(kListing), failing));
}

} // namespace

// Quit at every point of a toggle: whatever was asked before and however far
// it got, every proxy of every service ends off, and nothing switches it on
// after the quit.
TEST_F(SystemProxyTest, QuitLeavesEveryProxyOffWhereverItLands)
{
    struct Case {
        const char *name;
        // Toggles asked for before the quit, in order.
        QList<bool> toggles;
        // The quit comes once this many commands have been recorded.
        int quitAfterCalls;
        // State commands of this word fail.
        QString failing;
        // The quit has nothing to switch off: no command after it.
        bool quitRunsNothing = false;
    };
    const int onCalls = int(expectedToggle(true, QStringLiteral("1")).size());
    const Case cases[] = {
        {"nothing was ever switched on", {}, 0, {}, true},
        {"after an on that ran to its end", {true}, onCalls, {}},
        {"after an on and an off that ran to their ends", {true, false}, onCalls + 10, {}, true},
        {"in an on's listing", {true}, 1, {}},
        {"in the middle of an on", {true}, 8, {}},
        {"in an off's listing", {true, false}, onCalls + 1, {}},
        {"in the middle of an off", {true, false}, onCalls + 4, {}},
        {"while an on waits behind an off", {true, false, true}, onCalls + 2, {}},
        {"after an off whose commands failed", {true, false}, onCalls + 10, QStringLiteral("off")},
        {"after an on whose state commands failed", {true}, onCalls, QStringLiteral("on")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SystemProxy subject;
        fake.clearCalls();
        installSlow(fake, c.failing);
        std::vector<QCoro::Task<>> toggles;
        for (bool on : c.toggles)
            toggles.push_back(subject.setSystemProxy(on, 1080));
        ASSERT_TRUE(velto::testing::waitUntil([&] { return int(recorded(fake).size()) >= c.quitAfterCalls; },
                                              std::chrono::seconds(10)));
        // With commands that fail, the toggles end before the commands are
        // mended; the quit then redoes what they did not do.
        if (!c.failing.isEmpty()) {
            for (auto &toggle : toggles)
                QCoro::waitFor(std::move(toggle));
            toggles.clear();
            installSlow(fake);
        }
        const auto before = recorded(fake).size();
        QCoro::waitFor(subject.switchOffForQuit());
        for (auto &toggle : toggles)
            QCoro::waitFor(std::move(toggle));
        if (c.quitRunsNothing) {
            EXPECT_EQ(recorded(fake).size(), before);
        }
        const QMap<QString, QString> states = finalStates(fake);
        for (auto it = states.cbegin(); it != states.cend(); ++it)
            EXPECT_EQ(it.value(), QStringLiteral("off")) << it.key().toStdString();
        EXPECT_FALSE(subject.mayBeOn());

        // Closed: a toggle asked for after the quit runs nothing.
        const auto after = recorded(fake).size();
        QCoro::waitFor(subject.setSystemProxy(true, 1080));
        EXPECT_EQ(recorded(fake).size(), after);
    }
}

namespace {

QCoro::Task<> markDone(QCoro::Task<> task, std::shared_ptr<bool> done)
{
    co_await std::move(task);
    *done = true;
}

} // namespace

// A toggle in flight that outlasts the quit's wait for it: the quit switches
// off without its turn, and a toggle asked for later still gets a turn (and,
// closed, runs nothing) instead of waiting for one that never comes.
TEST_F(SystemProxyTest, AToggleAskedAfterAQuitThatStoppedWaitingStillEnds)
{
    QCoro::waitFor(proxy.setSystemProxy(true, 1080));
    const int onCalls = int(recorded(fake).size());
    // The off's six state commands together take longer than the quit waits.
    const auto perCommand = SystemProxy::kQuitCommandLimit / 5;
    fake.installScript(QStringLiteral("networksetup"),
                       QStringLiteral("if [ \"$1\" = -listallnetworkservices ]; then printf '%s' '%1'; exit 0; fi\n"
                                      "sleep %2\n")
                           .arg(QString::fromUtf8(kListing))
                           .arg(double(perCommand.count()) / 1000.0));
    auto inFlight = std::make_shared<bool>(false);
    QCoro::Task<> off = markDone(proxy.setSystemProxy(false), inFlight);
    ASSERT_TRUE(velto::testing::waitUntil([&] { return int(recorded(fake).size()) > onCalls + 1; },
                                          std::chrono::seconds(10)));
    QCoro::waitFor(proxy.switchOffForQuit());

    auto late = std::make_shared<bool>(false);
    QCoro::Task<> after = markDone(proxy.setSystemProxy(true, 1080), late);
    ASSERT_TRUE(velto::testing::waitUntil([&] { return *late && *inFlight; }, std::chrono::seconds(20)));
    QCoro::waitFor(std::move(off));
    QCoro::waitFor(std::move(after));
    const QMap<QString, QString> states = finalStates(fake);
    for (auto it = states.cbegin(); it != states.cend(); ++it)
        EXPECT_EQ(it.value(), QStringLiteral("off")) << it.key().toStdString();
    EXPECT_FALSE(proxy.mayBeOn());
}

// A failed off is not an off: the proxies it did not switch count as on.
TEST_F(SystemProxyTest, AnOffThatFailedLeavesTheProxyPossiblyOn)
{
    QCoro::waitFor(proxy.setSystemProxy(true, 1080));
    installSlow(fake, QStringLiteral("off"));
    QCoro::waitFor(proxy.setSystemProxy(false));
    EXPECT_TRUE(proxy.mayBeOn());
    EXPECT_EQ(proxy.state(QStringLiteral("Wi-Fi"), SystemProxy::Kind::Web), SystemProxy::State::Unknown);
}
