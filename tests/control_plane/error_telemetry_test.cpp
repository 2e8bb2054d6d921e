/*
 * Checks the two static text helpers of ErrorReportState on plain strings, with no service or
 * event loop. The table covers what redaction masks and what it leaves alone; the tests after it
 * cover the length limit and the cleaning of error codes.
 */
#include "app/control_plane/error_report_state.h"

#include <gtest/gtest.h>

using namespace velto;

namespace {

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct RedactCase {
    const char *name;
    QString input;
    QString expected;
};

class RedactErrorTextTest : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactErrorTextTest, MasksAddressesIdsAndLongHex)
{
    EXPECT_EQ(ErrorReportState::redactErrorText(GetParam().input), GetParam().expected);
}

// The hex cases sit at the edges: a run of 32 is masked, while 31 and 129 stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Table, RedactErrorTextTest,
    ::testing::Values(
        RedactCase{"two_lines_ip_port_uuid",
                   QStringLiteral("connect to 192.168.1.20:8443 failed\r\n\nnode 123e4567-e89b-12d3-a456-426614174000 down"),
                   QStringLiteral("connect to [IP] failed node [UUID] down")},
        RedactCase{"ip_without_port", QStringLiteral("via 10.0.0.1, then"), QStringLiteral("via [IP], then")},
        RedactCase{"hex_32", QString(32, QLatin1Char('a')) + QStringLiteral(" end"), QStringLiteral("[HEX] end")},
        RedactCase{"hex_31_kept", QString(31, QLatin1Char('b')), QString(31, QLatin1Char('b'))},
        RedactCase{"hex_129_kept", QString(129, QLatin1Char('c')), QString(129, QLatin1Char('c')).left(160)},
        RedactCase{"upper_uuid", QStringLiteral("ID 123E4567-E89B-12D3-A456-426614174000."),
                   QStringLiteral("ID [UUID].")},
        RedactCase{"trimmed", QStringLiteral("\n  timeout  \r\n"), QStringLiteral("timeout")},
        RedactCase{"empty", QString(), QString()}),
    [](const auto &info) { return std::string(info.param.name); });

// Redaction shortens 8 characters to 5, leaving 155 x within the 160. Cutting first would give
// only 157 characters. An x is no hex digit, so the long run is not masked.
TEST(RedactErrorText, KeepsTheFirst160CharactersAfterRedaction)
{
    const QString detail = QStringLiteral("1.2.3.4 ") + QString(492, QLatin1Char('x'));
    ASSERT_EQ(detail.size(), 500);
    const QString out = ErrorReportState::redactErrorText(detail);
    EXPECT_EQ(out.size(), 160);
    EXPECT_EQ(out, (QStringLiteral("[IP] ") + QString(492, QLatin1Char('x'))).left(160));
}

TEST(SanitiseCode, UpperCaseAndAllowedCharactersOnly)
{
    EXPECT_EQ(ErrorReportState::sanitiseCode(QStringLiteral("connect_fail")), QStringLiteral("CONNECT_FAIL"));
    EXPECT_EQ(ErrorReportState::sanitiseCode(QStringLiteral("a b/c-1é")), QStringLiteral("ABC-1"));
    EXPECT_EQ(ErrorReportState::sanitiseCode(QStringLiteral("!!")), QString());
}

} // namespace
