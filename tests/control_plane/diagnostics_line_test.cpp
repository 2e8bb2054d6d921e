/*
 * Checks the single-line diagnostics text at two levels. The table feeds hand-written inputs to
 * compose and pins the exact separators and field order. The second fixture goes through
 * buildDiagnosticsLine with a real identity and error state, first untouched and then filled from
 * the credential store, the preferences and a reported failure. That last case also checks what
 * must stay out of the line: key material, the ticket, the error's detail and the region names.
 */
#include "app/control_plane/account_identity.h"
#include "app/control_plane/diagnostics_line.h"
#include "app/control_plane/error_report_state.h"
#include "app/platform/clock.h"
#include "app/platform/credential_store.h"
#include "app/platform/preference_store.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

using namespace velto;
using velto::testing::runTask;

namespace {

// name becomes the suffix of the generated test's name, so it has to be unique and made of
// letters, digits and underscores.
struct LineCase {
    const char *name;
    DiagnosticsLine::Inputs inputs;
    QString expected;
};

class DiagnosticsLineComposeTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(DiagnosticsLineComposeTest, JoinsThePiecesInOrder)
{
    EXPECT_EQ(DiagnosticsLine::compose(GetParam().inputs), GetParam().expected);
}

// The inputs are the label, the verified flag, the region count, the error code and the error
// time. In the first row true gives TK_OK, 2 gives R2, and code and time join as
// CONNECT_FAIL@14:03:59. An empty time drops the "@" as well, and an empty code still leaves its
// separator, so the last row ends in a bar.
INSTANTIATE_TEST_SUITE_P(
    Table, DiagnosticsLineComposeTest,
    ::testing::Values(
        LineCase{"with_error_time",
                 {QStringLiteral("VT-3F2A9C...0B7D11"), true, 2, QStringLiteral("CONNECT_FAIL"),
                  QStringLiteral("14:03:59")},
                 QStringLiteral("VT-DIAG|1.1.142+149|macos|REL|VT-3F2A9C...0B7D11|TK_OK|R2|CONNECT_FAIL@14:03:59")},
        LineCase{"without_error_time",
                 {QStringLiteral("VT-3F2A9C...0B7D11"), true, 1, QStringLiteral("NONE"), QString()},
                 QStringLiteral("VT-DIAG|1.1.142+149|macos|REL|VT-3F2A9C...0B7D11|TK_OK|R1|NONE")},
        LineCase{"no_regions_not_verified",
                 {QStringLiteral("VT-3F2A9C...0B7D11"), false, 0, QStringLiteral("CONNECT_FAIL"),
                  QStringLiteral("09:00:00")},
                 QStringLiteral("VT-DIAG|1.1.142+149|macos|REL|VT-3F2A9C...0B7D11|TK_LOCAL|R0|CONNECT_FAIL@09:00:00")},
        LineCase{"identity_not_loaded",
                 {QStringLiteral("VT-初始化中"), false, 12, QString(), QString()},
                 QStringLiteral("VT-DIAG|1.1.142+149|macos|REL|VT-初始化中|TK_LOCAL|R12|")}),
    [](const auto &info) { return std::string(info.param.name); });

class DiagnosticsLineStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto::testing::ensureApp();
        CredentialStore::useMemoryForTesting(true);
    }
    // prefs is declared first, so it is in place before the error state and identity are built and
    // goes after them.
    velto::testing::TempPreferences prefs;
    ErrorReportState errors;
    AccountIdentity identity;
};

TEST_F(DiagnosticsLineStateTest, FreshProcessWithNoRegions)
{
    // loadIdentity has not run here, so the label is the placeholder, and an error state with no
    // failure reads as NONE without a time.
    EXPECT_EQ(DiagnosticsLine::buildDiagnosticsLine(identity, errors, {}),
              QStringLiteral("VT-DIAG|1.1.142+149|macos|REL|VT-初始化中|TK_LOCAL|R0|NONE"));
}

TEST_F(DiagnosticsLineStateTest, ReadsIdentityErrorAndRegionCountButNoSecrets)
{
    // An earlier run left a ticket behind.
    const QString ticket = QStringLiteral("vt1.held-ticket-value");
    // Ticket and expiry must both be stored before loadIdentity reads them. The expiry is in
    // seconds, hence the division by 1000, and lies two hours ahead so the ticket still counts as
    // current.
    runTask(CredentialStore::instance().write(AccountIdentity::kTicketKey, ticket));
    PreferenceStore::instance().setInt(AccountIdentity::kTicketExpiryKey, Clock::nowMs() / 1000 + 7200);
    runTask(identity.loadIdentity());
    // Without a ticket really held, the check below that the line omits it would prove nothing.
    ASSERT_EQ(identity.sessionTicket(), ticket);

    // The detail and the region are chosen to be recognisable, so the absence checks below have
    // something to find if either leaks.
    errors.reportConnectFailure(QStringLiteral("dial 10.1.2.3:443 refused"), QStringLiteral("JP"));
    ASSERT_FALSE(errors.lastErrorTime.isEmpty());

    const QString line =
        DiagnosticsLine::buildDiagnosticsLine(identity, errors, {QStringLiteral("JP"), QStringLiteral("US"), QStringLiteral("DE")});
    // A ticket restored from storage still reads TK_LOCAL: holding one is not the same as having
    // it verified in this run. The three regions appear just as R3.
    EXPECT_EQ(line, QStringLiteral("VT-DIAG|1.1.142+149|macos|REL|") + identity.shortIdentityLabel()
                        + QStringLiteral("|TK_LOCAL|R3|CONNECT_FAIL@") + errors.lastErrorTime);
    EXPECT_FALSE(line.contains(identity.seedHex(), Qt::CaseInsensitive));
    EXPECT_FALSE(line.contains(identity.publicKeyHex(), Qt::CaseInsensitive));
    EXPECT_FALSE(line.contains(identity.uidHash(), Qt::CaseInsensitive));
    EXPECT_FALSE(line.contains(ticket));
    EXPECT_FALSE(line.contains(QStringLiteral("10.1.2.3")));
    EXPECT_FALSE(line.contains(QStringLiteral("JP")));
}

} // namespace
