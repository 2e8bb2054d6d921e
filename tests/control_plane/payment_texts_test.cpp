// Package and chain names, prices, the countdown, orders and history lines.
#include "app/control_plane/payment_texts.h"
#include "app/core/locale_controller.h"
#include "app/platform/velto_error.h"
#include "support/test_locale.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace velto;

namespace {

// The locale is fixed to English because the expected texts are English ones. As a member it is in
// place before each test body runs.
class PaymentTextsTest : public ::testing::Test {
protected:
    velto::testing::TestLocale locale{QStringLiteral("en")};
};

} // namespace

TEST_F(PaymentTextsTest, TableTextsWinAndTheServerWordsFillIn)
{
    // The table has a text for this id and key, so the server's words are ignored; they are used
    // when the table has none, as with pack_1t below.
    EXPECT_EQ(PaymentTexts::packageText("vip_30d", "name", "server name"), QStringLiteral("30-Day VIP Pass"));
    EXPECT_EQ(PaymentTexts::packageText("vip_90d", "badge", "x"), QStringLiteral("~$3.3/mo"));
    EXPECT_EQ(PaymentTexts::packageText("pack_1t", "name", "1TB Pack"), QStringLiteral("1TB Pack"));
    // The id is taken as the server wrote it.
    EXPECT_EQ(PaymentTexts::packageText("VIP_30D", "name", "Upper"), QStringLiteral("Upper"));
    // The chain is found whatever its case, unlike a package id, which must match exactly.
    EXPECT_EQ(PaymentTexts::chainLabel("BASE", "Base"), QStringLiteral("Base (Low Gas ~$0.01)"));
    EXPECT_EQ(PaymentTexts::chainLabel("tron", "Tron"), QStringLiteral("Tron"));
}

TEST_F(PaymentTextsTest, PricesAreRoundedToWholeDollars)
{
    // Rounds to the nearest dollar and does not cut off: 9.99 becomes 10, and 14.49 becomes 14.
    EXPECT_EQ(PaymentTexts::priceText(Json{{"price_usd", 9.99}}), QStringLiteral("$10"));
    EXPECT_EQ(PaymentTexts::priceText(Json{{"price_usd", 4}}), QStringLiteral("$4"));
    EXPECT_EQ(PaymentTexts::priceText(Json{{"price_usd", 14.49}}), QStringLiteral("$14"));
    // A price sent as a string is not converted. It gives the same empty text as a missing price.
    EXPECT_EQ(PaymentTexts::priceText(Json{{"price_usd", "9.99"}}), QString());
    EXPECT_EQ(PaymentTexts::priceText(Json::object()), QString());
}

TEST_F(PaymentTextsTest, CountdownHasAtLeastTwoMinuteDigits)
{
    // Minutes are not split into hours, so 6000 s show as 100:00. Negative values count as zero:
    // -5 gives 00:00.
    const std::pair<int, const char *> cases[] = {
        {1800, "30:00"}, {65, "01:05"}, {6000, "100:00"}, {59, "00:59"}, {0, "00:00"}, {-5, "00:00"}};
    for (const auto &[seconds, text] : cases)
        EXPECT_EQ(PaymentTexts::formatCountdown(seconds), QString::fromLatin1(text)) << seconds;
}

TEST_F(PaymentTextsTest, OrderFieldsWithTheirDefaults)
{
    // An empty order still gets a status and a token. The amount has no default and stays empty,
    // so no invented sum is shown.
    const OrderDisplay bare = PaymentTexts::describeOrder(Json::object());
    EXPECT_EQ(bare.status, QStringLiteral("pending"));
    EXPECT_EQ(bare.token, QStringLiteral("USDC"));
    EXPECT_EQ(bare.amount, QString());
    EXPECT_FALSE(bare.isPaid());

    // The server's package name loses to the table's text for pack_100g, and the chain is put in
    // capitals. The amount stays a string, which keeps all its decimals.
    const OrderDisplay full = PaymentTexts::describeOrder(Json::parse(
        R"({"order_id":"VTO-1","status":"expired","expected_amount":"4.990001","token":"USDT","chain":"solana",
            "receive_address":"Addr","package_id":"pack_100g","package_name":"server"})"));
    EXPECT_EQ(full.chain, QStringLiteral("SOLANA"));
    EXPECT_EQ(full.packageName, QStringLiteral("100GB Shared Data Pack"));
    EXPECT_EQ(full.amount, QStringLiteral("4.990001"));
    EXPECT_TRUE(full.isExpired());
}

TEST_F(PaymentTextsTest, HistoryEntriesTheirLayoutAndStatus)
{
    struct Case {
        const char *entry;
        bool redeem;
        const char *title;
        const char *subtitle;
        const char *status;
        StatusTone tone;
    };
    // The title is the package name with amount and token in brackets; the redeem layout leaves
    // the token out and puts "Code" before the id. A cancelled order reads "Expired". An empty
    // entry keeps the bare separators and also reads "Expired", while describeOrder takes a
    // missing status as "pending".
    const Case cases[] = {
        {R"({"order_id":"VTO-1","status":"paid","chain":"base","token":"USDC","package_name":"Pack","expected_amount":"4.990001","created_at":"T"})",
         false, "Pack (4.990001 USDC)", "VTO-1 · BASE · T", "Paid", StatusTone::Green},
        {R"({"order_id":"VTO-2","status":"pending","chain":"solana","token":"USDT","package_name":"P","expected_amount":"1","created_at":"T"})",
         false, "P (1 USDT)", "VTO-2 · SOLANA · T", "Pending", StatusTone::Amber},
        {R"({"order_id":"VTO-3","status":"cancelled","chain":"base","token":"USDC","package_name":"P","expected_amount":"1","created_at":"T"})",
         false, "P (1 USDC)", "VTO-3 · BASE · T", "Expired", StatusTone::Grey},
        {R"({"order_id":"VT-CODE","status":"redeemed","chain":"redeem","token":"","package_name":"Gift","expected_amount":"30 Days VIP","created_at":"T"})",
         true, "Gift (30 Days VIP)", "Code VT-CODE · T", "Redeemed", StatusTone::Green},
        // The redeem chain gives the redeem layout whatever the status says.
        {R"({"order_id":"VT-X","status":"expired","chain":"redeem","package_name":"Gift","expected_amount":"3 Credits","created_at":"T"})",
         true, "Gift (3 Credits)", "Code VT-X · T", "Expired", StatusTone::Grey},
        {R"({})", false, " ( )", " ·  · ", "Expired", StatusTone::Grey},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        const HistoryLine line = PaymentTexts::describeHistoryEntry(Json::parse(c.entry));
        EXPECT_EQ(line.isRedeem, c.redeem);
        // Read as UTF-8 because the subtitles contain a middle dot, which is not ASCII.
        EXPECT_EQ(line.title, QString::fromUtf8(c.title));
        EXPECT_EQ(line.subtitle, QString::fromUtf8(c.subtitle));
        EXPECT_EQ(line.statusText, QString::fromUtf8(c.status));
        EXPECT_EQ(line.tone, c.tone);
    }
}

TEST(PaymentFailureText, OnlyTheFirstExceptionPrefixGoes)
{
    EXPECT_EQ(PaymentTexts::shownFailure(VeltoError(QStringLiteral("Order not found"))), QStringLiteral("Order not found"));
    // The message given to the error begins with the prefix itself and must come out whole.
    // Removing the prefix repeatedly would leave just "inner".
    EXPECT_EQ(PaymentTexts::shownFailure(VeltoError(QStringLiteral("Exception: inner"))), QStringLiteral("Exception: inner"));
    // A standard exception without the prefix is shown with its text unchanged.
    EXPECT_EQ(PaymentTexts::shownFailure(std::runtime_error("boom")), QStringLiteral("boom"));
}
