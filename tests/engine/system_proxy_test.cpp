#include "app/engine/system_proxy.h"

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
    EXPECT_TRUE(proxy.lastRequestedOn());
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
    EXPECT_FALSE(proxy.lastRequestedOn());
}

TEST_F(SystemProxyTest, BlockingOffRunsTheSameCommands)
{
    proxy.switchOffBlocking();
    EXPECT_EQ(recorded(fake), expectedToggle(false));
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
    proxy.switchOffBlocking();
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
    EXPECT_FALSE(proxy.lastRequestedOn());
}
