#include "app/control_plane/account_identity.h"
#include "app/platform/credential_store.h"
#include "app/platform/preference_store.h"
#include "support/sanitizer_build.h"
#include "support/test_environment.h"
#include "support/test_identity.h"

#include <QCoroTask>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>

using namespace velto;

namespace {

// Set by this test when it re-runs itself inside a private keyring.
constexpr const char *kPrivateKeyringVar = "VELTO_PRIVATE_KEYRING";
// Set in the copies of the application that a test starts: the preference
// file of that copy.
constexpr const char *kCopyPreferencesVar = "VELTO_COPY_PREFERENCES";
// A re-run in a private keyring, and one copy's start there.
constexpr int kPrivateRunLimitMs = 100'000;
constexpr int kCopyLimitMs = 30'000;

QString publicKeyOf(const QString &seedText)
{
    return AccountIdentity::bytesToHex(AccountIdentity::publicKeyFromSeed(AccountIdentity::parseSeedHex(seedText)));
}

// Runs against the real Secret Service. Without a session bus the test re-runs
// itself through tests/support/with_keyring.sh, which starts a private bus
// with an unlocked gnome-keyring in a throw-away home.
class CredentialStoreKeyringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto::testing::ensureApp();
        CredentialStore::usePlatformStore();
    }
    void TearDown() override
    {
        CredentialStore::useMemoryForTesting(true);
    }

    enum class Where { Here, RanInPrivateKeyring, Unavailable };

    // Here: a session bus exists, run the body. Otherwise the body ran in a
    // private keyring (its verdict is already recorded), or no keyring can start.
    Where runHereOrInPrivateKeyring()
    {
        if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            return Where::Here;
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-run-session")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty())
            return Where::Unavailable;
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        QProcess child;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromUtf8(kPrivateKeyringVar), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QStringLiteral(VELTO_SOURCE_DIR "/tests/support/with_keyring.sh"),
                    {QCoreApplication::applicationFilePath(),
                     QStringLiteral("--gtest_filter=%1.%2").arg(QString::fromUtf8(info->test_suite_name()),
                                                                 QString::fromUtf8(info->name()))});
        const bool done = child.waitForFinished(kPrivateRunLimitMs);
        const QString output = QString::fromUtf8(child.readAll());
        EXPECT_TRUE(done) << "private keyring run did not finish";
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
        return Where::RanInPrivateKeyring;
    }

    velto::testing::TempPreferences prefs;
};

TEST_F(CredentialStoreKeyringTest, SeedAndTicketSurviveInTheSecretService)
{
    switch (runHereOrInPrivateKeyring()) {
    case Where::Unavailable:
        GTEST_SKIP() << "no session bus, and dbus-run-session / gnome-keyring-daemon are not installed";
    case Where::RanInPrivateKeyring:
        return;
    case Where::Here:
        break;
    }
    auto &store = CredentialStore::instance();
    // Unique key names keep runs on a developer's own keyring apart.
    const QString suffix = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString seedKey = QStringLiteral("velto_ed25519_seed_hex_test_") + suffix;
    const QString ticketKey = QStringLiteral("velto_session_ticket_test_") + suffix;
    const QString seed = QStringLiteral("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");

    QCoro::waitFor(store.write(seedKey, seed));
    QCoro::waitFor(store.write(ticketKey, QStringLiteral("ticket-abc")));
    // Nothing fell back to the plain store: the keyring took both.
    EXPECT_FALSE(PreferenceStore::instance().contains(seedKey));
    EXPECT_FALSE(PreferenceStore::instance().contains(ticketKey));
    EXPECT_EQ(QCoro::waitFor(store.read(seedKey)), seed);
    EXPECT_EQ(QCoro::waitFor(store.read(ticketKey)), QStringLiteral("ticket-abc"));

    QCoro::waitFor(store.remove(seedKey));
    QCoro::waitFor(store.remove(ticketKey));
    EXPECT_EQ(QCoro::waitFor(store.read(seedKey)), std::nullopt);
}

TEST_F(CredentialStoreKeyringTest, IdentityCreatedOnceIsReadBackFromTheKeyring)
{
    switch (runHereOrInPrivateKeyring()) {
    case Where::Unavailable:
        GTEST_SKIP() << "no session bus, and dbus-run-session / gnome-keyring-daemon are not installed";
    case Where::RanInPrivateKeyring:
        return;
    case Where::Here:
        break;
    }
    // The identity's own key names are used only inside the throw-away keyring.
    if (qEnvironmentVariableIsEmpty(kPrivateKeyringVar))
        GTEST_SKIP() << "would touch the real identity in this desktop's keyring";

    velto::testing::TestIdentity identity;
    QCoro::waitFor(identity().loadIdentity());
    const QString firstKey = identity().publicKeyHex();
    ASSERT_EQ(firstKey.size(), 64);
    EXPECT_FALSE(PreferenceStore::instance().contains(AccountIdentity::kSeedKey));
    QCoro::waitFor(CredentialStore::instance().write(AccountIdentity::kTicketKey, QStringLiteral("tkt-1")));

    identity.restart();
    QCoro::waitFor(identity().loadIdentity());
    EXPECT_EQ(identity().publicKeyHex(), firstKey);
    EXPECT_EQ(identity().sessionTicket(), QStringLiteral("tkt-1"));
}

// One copy of the application starting (a child of the test below): its own
// preferences, the keyring it shares with the other copy. Prints the public
// key it ends with.
TEST(IdentityCopy, LoadsTheIdentityAndPrintsItsKey)
{
    const QString preferences = qEnvironmentVariable(kCopyPreferencesVar);
    if (preferences.isEmpty())
        GTEST_SKIP() << "runs only as a copy of the application started by the keyring tests";
    velto::testing::ensureApp();
    PreferenceStore::useFileForTesting(preferences);
    CredentialStore::usePlatformStore();
    AccountIdentity identity;
    QCoro::waitFor(identity.loadIdentity());
    std::printf("PUBLIC_KEY %s\n", qPrintable(identity.publicKeyHex()));
    std::fflush(stdout);
}

// Two copies of the application with preferences of their own start at the
// same moment on a keyring without a seed: they end with one identity, the
// one the keyring holds, and neither switches to another at its next start.
TEST_F(CredentialStoreKeyringTest, TwoCopiesStartingTogetherShareOneIdentity)
{
    switch (runHereOrInPrivateKeyring()) {
    case Where::Unavailable:
        GTEST_SKIP() << "no session bus, and dbus-run-session / gnome-keyring-daemon are not installed";
    case Where::RanInPrivateKeyring:
        return;
    case Where::Here:
        break;
    }
    if (qEnvironmentVariableIsEmpty(kPrivateKeyringVar))
        GTEST_SKIP() << "would touch the real identity in this desktop's keyring";

    // The copies share the user's cache folder, as copies of one user do.
    QTemporaryDir cache;
    ASSERT_TRUE(cache.isValid());
    auto start = [&](const QString &preferences) {
        auto copy = std::make_unique<QProcess>();
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromUtf8(kCopyPreferencesVar), preferences);
        env.insert(QStringLiteral("XDG_CACHE_HOME"), cache.path());
        copy->setProcessEnvironment(env);
        copy->setProcessChannelMode(QProcess::MergedChannels);
        copy->start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=IdentityCopy.LoadsTheIdentityAndPrintsItsKey")});
        return copy;
    };
    auto keyOf = [](QProcess &copy) {
        const bool done = copy.waitForFinished(kCopyLimitMs);
        const QString output = QString::fromUtf8(copy.readAll());
        EXPECT_TRUE(done && copy.exitCode() == 0) << output.toStdString();
        static const QRegularExpression line(QStringLiteral("^PUBLIC_KEY ([0-9a-f]{64})$"),
                                             QRegularExpression::MultilineOption);
        const auto match = line.match(output);
        EXPECT_TRUE(match.hasMatch()) << output.toStdString();
        return match.captured(1);
    };

    // Each round starts four copies; a sanitized copy starts several times
    // slower, and that build looks for memory faults, not for the race.
    const int rounds = velto::testing::kUnderAddressSanitizer ? 2 : 5;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE(round);
        QCoro::waitFor(CredentialStore::instance().remove(AccountIdentity::kSeedKey));
        QTemporaryDir first;
        QTemporaryDir second;
        const QString firstPreferences = first.filePath(QStringLiteral("preferences.json"));
        const QString secondPreferences = second.filePath(QStringLiteral("preferences.json"));
        const auto a = start(firstPreferences);
        const auto b = start(secondPreferences);
        const QString keyA = keyOf(*a);
        const QString keyB = keyOf(*b);
        ASSERT_EQ(keyA.size(), 64);
        EXPECT_EQ(keyA, keyB) << "two identities were made";
        const std::optional<QString> stored = QCoro::waitFor(CredentialStore::instance().read(AccountIdentity::kSeedKey));
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(publicKeyOf(*stored), keyA);

        // Each started again: the same identity.
        EXPECT_EQ(keyOf(*start(firstPreferences)), keyA);
        EXPECT_EQ(keyOf(*start(secondPreferences)), keyA);
    }
}

} // namespace
