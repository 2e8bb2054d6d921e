// The account dialog's derived lines and the reward dialog's contents.
#include "app/control_plane/account_summary.h"
#include "app/control_plane/redeem_reward.h"
#include "app/core/locale_controller.h"
#include "support/test_locale.h"

#include <gtest/gtest.h>

using namespace velto;

namespace {

// The expected strings are the English ones, so the fixture holds a TestLocale set to "en" while a
// test runs. TEST_F takes the alias AccountTextsTest below as its fixture, and the suite is
// reported under that name.
class EnglishTexts : public ::testing::Test {
protected:
    velto::testing::TestLocale locale{QStringLiteral("en")};
};

// Builds one row's input, where only the tier, the remaining quota and the VIP expiry vary. The
// used amount is fixed at 12.34, which the quota texts show rounded as "12.3 MB"; the credits test
// sets its own balance over the 7.005.
AccountFigures figures(QString tier, double remaining, QString vipExpires = {})
{
    AccountFigures f;
    f.tier = std::move(tier);
    f.remainingSharedMb = remaining;
    f.vipExpiresAt = std::move(vipExpires);
    f.usedProxyMb = 12.34;
    f.creditBalance = 7.005;
    return f;
}

using AccountTextsTest = EnglishTexts;

} // namespace

TEST_F(AccountTextsTest, TierAndQuotaFollowTheVipRuleAndTheTier)
{
    struct Case {
        AccountFigures f;
        const char *tier;
        const char *quota;
        bool blue;
    };
    // The first two rows mark the border: 999999.0 counts as unlimited and makes even a free
    // account a VIP, while 999998.9 is an ordinary quota. The "vip" tier is unlimited whatever its
    // figure, here 0. 20.06 rounds to 20.1, and an unknown tier reads as free instead of failing.
    const Case cases[] = {
        {figures("free", 999999.0), "Unlimited VIP", "Shared Quota: Unlimited · Used 12.3 MB", true},
        {figures("free", 999998.9), "Standard (Free)", "Shared Quota Left: 999998.9 MB · Used 12.3 MB", true},
        {figures("vip", 0, "2027-01-31"), "Standard VIP (until 2027-01-31)", "Shared Quota: Unlimited · Used 12.3 MB", true},
        {figures("pro", 20.06), "Pro", "Shared Quota Left: 20.1 MB · Used 12.3 MB", true},
        {figures("free", 0), "Standard (Free)", "Shared Quota Left: 0.0 MB · Used 12.3 MB", false},
        {figures("banned", 300), "Restricted (Banned)", "Shared Quota: 0.0 MB (Restricted)", false},
        {figures("something-new", 5), "Standard (Free)", "Shared Quota Left: 5.0 MB · Used 12.3 MB", true},
    };
    for (const Case &c : cases) {
        const AccountSummary summary(c.f);
        SCOPED_TRACE(c.f.tier.toStdString() + " " + std::to_string(c.f.remainingSharedMb));
        EXPECT_EQ(summary.tierText(), QString::fromUtf8(c.tier));
        EXPECT_EQ(summary.quotaText(), QString::fromUtf8(c.quota));
        EXPECT_EQ(summary.hasSharedQuota(), c.blue);
    }
    // A banned account with an unlimited quota figure is still shown as VIP,
    // but it has no quota to use.
    const AccountSummary bannedUnlimited(figures("banned", 999999.0));
    EXPECT_EQ(bannedUnlimited.tierText(), QStringLiteral("Unlimited VIP"));
    EXPECT_FALSE(bannedUnlimited.hasSharedQuota());
}

TEST_F(AccountTextsTest, CreditsHaveTwoDecimalsAndTheTicketLineItsState)
{
    AccountFigures f = figures("free", 10);
    f.creditBalance = 7;
    EXPECT_EQ(AccountSummary(f).creditsLine(), QStringLiteral("Credits: 7.00 VT"));
    f.creditBalance = 2.5;
    EXPECT_EQ(AccountSummary(f).creditsLine(), QStringLiteral("Credits: 2.50 VT"));
    EXPECT_EQ(AccountSummary(f).tierLine(), QStringLiteral("Tier: Standard (Free)"));

    // Three states, each outranking the one before: no flag set, verified without a ticket, and a
    // ticket with its hours. `verified` is still true when hasTicket is set, so the last check
    // shows the ticket line replacing "Device Verified".
    EXPECT_EQ(AccountSummary(f).ticketText(), QStringLiteral("Status: Local Key Ready (Tap to verify)"));
    EXPECT_FALSE(AccountSummary(f).ticketVerified());
    f.verified = true;
    EXPECT_EQ(AccountSummary(f).ticketText(), QStringLiteral("Status: Device Verified"));
    f.hasTicket = true;
    f.ticketHoursLeft = 23;
    EXPECT_EQ(AccountSummary(f).ticketText(), QStringLiteral("Access Ticket: Valid · 23h left"));
    EXPECT_TRUE(AccountSummary(f).ticketVerified());
}

TEST_F(AccountTextsTest, RewardLinesFromTheGrant)
{
    struct Case {
        const char *reply;
        const char *message;
        const char *package;
        const char *pill;
    };
    // The package name is trimmed, and the pill puts VIP days before credits. Days are cut, not
    // rounded (7.9 gives +7d), and a missing message falls back to the general text. A `granted`
    // that is null or an array counts as absent, and a numeric message such as 42 is shown as
    // text.
    const Case cases[] = {
        {R"({"message":"Enjoy","granted":{"package_name":"  Gift  ","vip_days":30,"vip_tier":"standard","credits_grant":2.5}})",
         "Enjoy", "Gift", "+30d Standard VIP  ·  +2.5 Credits"},
        {R"({"granted":{"credits_grant":3.0}})", "Redeemed! Credits/VIP added", "", "+3 Credits"},
        {R"({"granted":{"vip_days":7.9,"vip_tier":"residential"}})", "Redeemed! Credits/VIP added", "", "+7d Pure VIP"},
        // Numbers sent as texts, and zero grants, give no line.
        {R"({"granted":{"vip_days":"30","credits_grant":"5","package_name":"P"}})", "Redeemed! Credits/VIP added", "P", ""},
        {R"({"granted":{"vip_days":0,"credits_grant":0}})", "Redeemed! Credits/VIP added", "", ""},
        // Without `granted`: the message alone.
        {R"({"message":"Code accepted"})", "Code accepted", "", ""},
        {R"({"granted":null,"message":42})", "42", "", ""},
        {R"({"granted":[1,2]})", "Redeemed! Credits/VIP added", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        const RedeemReward reward = RedeemReward::fromReply(Json::parse(c.reply));
        EXPECT_EQ(reward.message, QString::fromUtf8(c.message));
        EXPECT_EQ(reward.packageName, QString::fromUtf8(c.package));
        EXPECT_EQ(reward.pillText(), QString::fromUtf8(c.pill));
    }
}

TEST(RedeemRewardCredits, WholeNumbersWithoutFractionOthersWithOneDecimal)
{
    EXPECT_EQ(RedeemReward::creditsText(3.0), QStringLiteral("3"));
    EXPECT_EQ(RedeemReward::creditsText(2.5), QStringLiteral("2.5"));
    EXPECT_EQ(RedeemReward::creditsText(100), QStringLiteral("100"));
    EXPECT_EQ(RedeemReward::creditsText(0.24), QStringLiteral("0.2"));
    // 1e300 is a whole number too, but far beyond a 64-bit integer, so the text expected here
    // keeps its one decimal.
    EXPECT_EQ(RedeemReward::creditsText(1e300), QString::number(1e300, 'f', 1));
}
