/*
 * Checks how a stored probe result and the under-test flag turn into a latency chip's text, colour
 * band, spinner and tap state. The first test walks a table of results with the flag off. The
 * second sets the flag and shows that the band still follows the stored result. The last pins the
 * English wording, which the table leaves open because it compares with the same translation
 * lookup.
 */
#include "app/core/text_table.h"
#include "app/subscriptions/latency_chip_content.h"
#include "app/subscriptions/node_latency_probe.h"

#include <gtest/gtest.h>

using namespace velto;

namespace {

TEST(LatencyChipContentTest, BandsAndTexts)
{
    struct Case {
        std::optional<int> result;
        QString text;
        LatencyBand band;
    };
    // Rows sit on both sides of each band edge: 199 is Fast and 200 Medium, 449 Medium and 450
    // Slow. Zero and -7 read as a timeout, as kLatencyUnreachable does.
    const Case cases[] = {
        {std::nullopt, velto::tr("sub_test_btn"), LatencyBand::Untested},
        {kLatencyUdpOnly, QStringLiteral("UDP"), LatencyBand::UdpOnly},
        {kLatencyUnreachable, velto::tr("sub_test_timeout"), LatencyBand::Failed},
        {-7, velto::tr("sub_test_timeout"), LatencyBand::Failed},
        {0, velto::tr("sub_test_timeout"), LatencyBand::Failed},
        {1, QStringLiteral("1ms"), LatencyBand::Fast},
        {87, QStringLiteral("87ms"), LatencyBand::Fast},
        {199, QStringLiteral("199ms"), LatencyBand::Fast},
        {200, QStringLiteral("200ms"), LatencyBand::Medium},
        {449, QStringLiteral("449ms"), LatencyBand::Medium},
        {450, QStringLiteral("450ms"), LatencyBand::Slow},
        {9999, QStringLiteral("9999ms"), LatencyBand::Slow},
        {12345, QStringLiteral("12345ms"), LatencyBand::Slow},
    };
    for (const auto &c : cases) {
        const LatencyChipContent chip = latencyChipContent(c.result, false);
        // An empty result prints as 999999, which no row uses, so the failing row can be told
        // apart.
        EXPECT_EQ(chip.text, c.text) << c.result.value_or(999999);
        EXPECT_EQ(chip.band, c.band) << c.result.value_or(999999);
        EXPECT_FALSE(chip.spinner);
        EXPECT_TRUE(chip.tappable);
    }
}

TEST(LatencyChipContentTest, UnderTestShowsASpinnerInTheStoredColour)
{
    const LatencyChipContent none = latencyChipContent(std::nullopt, true);
    EXPECT_TRUE(none.spinner);
    EXPECT_FALSE(none.tappable);
    EXPECT_TRUE(none.text.isEmpty());
    EXPECT_EQ(none.band, LatencyBand::Untested);
    EXPECT_EQ(latencyChipContent(300, true).band, LatencyBand::Medium);
    EXPECT_EQ(latencyChipContent(kLatencyUdpOnly, true).band, LatencyBand::UdpOnly);
    EXPECT_EQ(latencyChipContent(kLatencyUnreachable, true).band, LatencyBand::Failed);
}

TEST(LatencyChipContentTest, TextsInEnglish)
{
    EXPECT_EQ(trIn(QStringLiteral("en"), "sub_test_btn"), QStringLiteral("Ping"));
    EXPECT_EQ(trIn(QStringLiteral("en"), "sub_test_timeout"), QStringLiteral("Timeout"));
}

} // namespace
