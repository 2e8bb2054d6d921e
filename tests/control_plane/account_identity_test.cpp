/*
 * Checks the identity without a server: the Ed25519 helpers against published vectors, the choice
 * of seed and ticket when the identity is loaded, and the figures, labels and device hash derived
 * from it. The fixture tests follow one path: fill the credential store and the preferences, call
 * loadIdentity(), then compare the identity with what the stores hold afterwards. restart() stands
 * for a new process, so it shows what was really persisted, and it is needed before changed store
 * contents are read again. Error codes and a fault hook on the in-memory credential store imitate
 * a locked or missing keychain and a second running copy. The rule behind most seed tests is that
 * a stored value is never lost, since the seed is the only key to its account.
 */
#include "app/control_plane/account_identity.h"
#include "app/platform/clock.h"
#include "app/platform/credential_store.h"
#include "app/platform/deployment.h"
#include "app/platform/log.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"
#include "support/dev_service_fixture.h"
#include "support/fake_command.h"
#include "support/test_environment.h"
#include "support/test_identity.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <gtest/gtest.h>

using namespace velto;
using velto::testing::runTask;

namespace {

// RFC 8032, section 7.1, test 1 (empty message) and test 2 (one byte 0x72).
const QString kRfcSeed = QStringLiteral("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const QString kRfcPublic = QStringLiteral("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
// Ed25519 signatures are deterministic, so they can be compared digit by digit instead of merely
// being verified.
const QString kRfcSig1 = QStringLiteral("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bac"
                                        "c61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
const QString kRfcSeed2 = QStringLiteral("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
const QString kRfcSig2 = QStringLiteral("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e"
                                        "458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");

class AccountIdentityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto::testing::ensureApp();
        CredentialStore::useMemoryForTesting(true);
        // Stops the clock at 1800000000 seconds. Expiry times in the tests build on it: 1800003600
        // is one hour later.
        Clock::setForTesting(1'800'000'000'000);
    }
    void TearDown() override
    {
        // Some tests install a sink that writes into a local list or a fixture member, so it is
        // taken away before another test can log into it.
        setLogSinkForTesting({});
    }

    // Holds the current identity object; restart() replaces it and leaves the stores alone.
    velto::testing::TestIdentity identity;
    PreferenceStore &prefs() { return PreferenceStore::instance(); }

    velto::testing::TempPreferences tempPrefs;
};

TEST(AccountIdentityCrypto, MatchesTheRfc8032Vectors)
{
    const QByteArray seed = AccountIdentity::parseSeedHex(kRfcSeed);
    EXPECT_EQ(AccountIdentity::bytesToHex(AccountIdentity::publicKeyFromSeed(seed)), kRfcPublic);
    EXPECT_EQ(AccountIdentity::bytesToHex(AccountIdentity::signWithSeed(seed, QByteArray())), kRfcSig1);
    // The length is given, so the message is exactly the one byte.
    EXPECT_EQ(AccountIdentity::bytesToHex(AccountIdentity::signWithSeed(AccountIdentity::parseSeedHex(kRfcSeed2),
                                                                        QByteArray("\x72", 1))),
              kRfcSig2);
}

TEST(AccountIdentityCrypto, BytesToHexIsLowerCaseWithoutSeparators)
{
    // The length is needed because the first byte is zero and would otherwise end the literal. A
    // byte below 0x10 keeps its leading zero: 0x0f becomes 0f.
    EXPECT_EQ(AccountIdentity::bytesToHex(QByteArray("\x00\x0f\xab\xff", 4)), QStringLiteral("000fabff"));
    EXPECT_EQ(AccountIdentity::bytesToHex(QByteArray()), QString());
}

struct SeedCase {
    // Becomes part of the test's name, where GoogleTest allows only letters, digits and
    // underscores; it also has to be unique in the table.
    const char *name;
    QString text;
    bool accepted;
};

class ParseSeedHexTest : public ::testing::TestWithParam<SeedCase> {};

TEST_P(ParseSeedHexTest, AcceptsOnlyExactly64HexDigits)
{
    const auto &c = GetParam();
    if (c.accepted) {
        const QByteArray bytes = AccountIdentity::parseSeedHex(c.text);
        ASSERT_EQ(bytes.size(), 32);
        // Turning the bytes back into text shows that no digit was lost or moved: the result is
        // the input, trimmed and in lower case.
        EXPECT_EQ(AccountIdentity::bytesToHex(bytes), c.text.trimmed().toLower());
    } else {
        // Written out instead of EXPECT_THROW because the text of the error is compared as well.
        try {
            AccountIdentity::parseSeedHex(c.text);
            FAIL() << "accepted " << c.text.toStdString();
        } catch (const VeltoError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("私钥种子必须是 64 位十六进制字符 (32 Bytes)"));
        }
    }
}

// The rows inner_blank (32 + 1 + 31), non_hex (63 + 1) and prefixed (2 + 62) are 64 characters
// long, so a length check alone would let them through. The digits have to be checked too, as
// QByteArray::fromHex() silently skips characters that are not hex.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseSeedHexTest,
    ::testing::Values(SeedCase{"lower", kRfcSeed, true}, SeedCase{"upper", kRfcSeed.toUpper(), true},
                      SeedCase{"mixed_blanks", QStringLiteral("  \t") + kRfcSeed.left(32).toUpper() + kRfcSeed.mid(32)
                                                   + QStringLiteral(" \n"),
                               true},
                      SeedCase{"digits63", kRfcSeed.left(63), false},
                      SeedCase{"digits65", kRfcSeed + QStringLiteral("0"), false},
                      SeedCase{"inner_blank", kRfcSeed.left(32) + QStringLiteral(" ") + kRfcSeed.mid(33), false},
                      SeedCase{"non_hex", kRfcSeed.left(63) + QStringLiteral("g"), false},
                      SeedCase{"prefixed", QStringLiteral("0x") + kRfcSeed.left(62), false},
                      SeedCase{"empty", QString(), false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AccountIdentityTest, FirstRunCreatesAndStoresASeedInTheCredentialStore)
{
    // Both stores are empty here, so the load has to make a seed.
    runTask(identity().loadIdentity());
    const auto stored = CredentialStore::instance().memoryValueForTesting(AccountIdentity::kSeedKey);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, identity().seedHex());
    EXPECT_FALSE(prefs().contains(AccountIdentity::kSeedKey)) << "the seed must not sit in the plain store";
    // The new seed is random, so the expected key is worked out from the stored value and not
    // taken from a constant.
    const QByteArray pub = AccountIdentity::publicKeyFromSeed(AccountIdentity::parseSeedHex(*stored));
    EXPECT_EQ(identity().publicKeyHex(), AccountIdentity::bytesToHex(pub));
    // The hash is taken over the 32 raw bytes of the public key, not over its hex text.
    EXPECT_EQ(identity().uidHash(),
              AccountIdentity::bytesToHex(QCryptographicHash::hash(pub, QCryptographicHash::Sha256)));
    EXPECT_EQ(prefs().getString(AccountIdentity::kPublicKeyKey), identity().publicKeyHex());
    EXPECT_EQ(prefs().getString(AccountIdentity::kUidHashKey), identity().uidHash());
    // Initial figures.
    EXPECT_EQ(identity().tier(), QStringLiteral("free"));
    EXPECT_EQ(identity().vipTier(), QStringLiteral("standard"));
    EXPECT_EQ(identity().remainingSharedMb(), 500);
    EXPECT_FALSE(identity().verified());

    // A second load keeps the same identity.
    const QString first = identity().publicKeyHex();
    // Clears what is in memory, so the same key can only come from the stored seed.
    identity.restart();
    runTask(identity().loadIdentity());
    EXPECT_EQ(identity().publicKeyHex(), first);
}

TEST_F(AccountIdentityTest, StoredSeedInUpperCaseWithBlanksIsUsedAndLeftAsStored)
{
    const QString stored = QStringLiteral("  ") + kRfcSeed.toUpper() + QStringLiteral("  ");
    runTask(CredentialStore::instance().write(AccountIdentity::kSeedKey, stored));
    runTask(identity().loadIdentity());
    EXPECT_EQ(identity().seedHex(), kRfcSeed);
    EXPECT_EQ(identity().publicKeyHex(), kRfcPublic);
    // The load normalizes the seed for its own use and does not write a usable value back, blanks
    // and case included.
    EXPECT_EQ(CredentialStore::instance().memoryValueForTesting(AccountIdentity::kSeedKey), stored);
}

TEST_F(AccountIdentityTest, StoredSeedOf63DigitsIsReplacedByANewOne)
{
    runTask(CredentialStore::instance().write(AccountIdentity::kSeedKey, kRfcSeed.left(63)));
    runTask(identity().loadIdentity());
    EXPECT_EQ(identity().seedHex().size(), 64);
    // The missing digit must not be filled up: the seed with a 0 added would parse and quietly
    // open a different account.
    EXPECT_NE(identity().seedHex(), kRfcSeed.left(63) + QLatin1Char('0'));
    EXPECT_EQ(CredentialStore::instance().memoryValueForTesting(AccountIdentity::kSeedKey), identity().seedHex());
}

TEST_F(AccountIdentityTest, AnOlderInstallationsPlainSeedAndTicketAreKept)
{
    // Seed and ticket lie in the preferences here and the credential store is empty. The plain
    // copies are found under the same key names.
    prefs().setString(AccountIdentity::kSeedKey, kRfcSeed);
    prefs().setString(AccountIdentity::kTicketKey, QStringLiteral("old-ticket"));
    prefs().setInt(AccountIdentity::kTicketExpiryKey, 1'800'003'600);
    prefs().setString(AccountIdentity::kTierKey, QStringLiteral("vip"));
    prefs().setString(AccountIdentity::kVipTierKey, QStringLiteral("gold"));
    prefs().setDouble(AccountIdentity::kCreditBalanceKey, 12.5);
    prefs().setDouble(AccountIdentity::kUsedProxyMbKey, 3);
    prefs().setDouble(AccountIdentity::kRemainingSharedMbKey, 42);
    runTask(identity().loadIdentity());
    EXPECT_EQ(identity().publicKeyHex(), kRfcPublic);
    EXPECT_EQ(identity().sessionTicket(), QStringLiteral("old-ticket"));
    EXPECT_EQ(identity().ticketExpiresAt(), 1'800'003'600);
    EXPECT_EQ(identity().tier(), QStringLiteral("vip"));
    EXPECT_EQ(identity().vipTier(), QStringLiteral("gold"));
    EXPECT_EQ(identity().creditBalance(), 12.5);
    EXPECT_EQ(identity().usedProxyMb(), 3);
    EXPECT_EQ(identity().remainingSharedMb(), 42);
}

TEST_F(AccountIdentityTest, AStoredTicketLoadsOnlyForTheKeyItWasIssuedFor)
{
    struct Row {
        const char *name;
        QString ticket;
        std::optional<QString> filedUnder;  // the key stored beside it (none: stored before keys were)
        bool kept;
    };
    const QString otherKey = QString(64, QLatin1Char('0'));
    // Two conditions have to hold: the ticket is filed under the loaded key or under none, and its
    // text is visible ASCII. The row with the line break is filed under the right key, so only its
    // characters can be the cause of the refusal.
    const Row rows[] = {
        {"filed under this key", QStringLiteral("vt1.mine"), kRfcPublic, true},
        {"stored before tickets were filed under a key", QStringLiteral("vt1.older"), std::nullopt, true},
        {"filed under another key", QStringLiteral("vt1.theirs"), otherKey, false},
        {"holding a line break", QStringLiteral("vt1.x\r\nX-Injected: 1"), kRfcPublic, false},
        {"holding a blank", QStringLiteral("vt1 x"), std::nullopt, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share their stores, so each one writes all entries it depends on and starts
        // with an identity that has not been loaded.
        identity.restart();
        runTask(CredentialStore::instance().write(AccountIdentity::kSeedKey, kRfcSeed));
        runTask(CredentialStore::instance().write(AccountIdentity::kTicketKey, row.ticket));
        prefs().setInt(AccountIdentity::kTicketExpiryKey, 1'800'003'600);
        // The entry is removed when the row has none, because the row before may have left its key
        // there.
        if (row.filedUnder)
            prefs().setString(AccountIdentity::kTicketPublicKeyKey, *row.filedUnder);
        else
            prefs().remove(AccountIdentity::kTicketPublicKeyKey);

        runTask(identity().loadIdentity());
        EXPECT_EQ(identity().sessionTicket(), row.kept ? row.ticket : QString());
        // The expiry goes together with the ticket, otherwise hours would be shown for a ticket
        // that is no longer held. A kept one has 3600 seconds left, which is 1 hour.
        EXPECT_EQ(identity().ticketExpiresAt(), row.kept ? 1'800'003'600 : 0);
        EXPECT_EQ(identity().ticketHoursLeft(), row.kept ? 1 : 0);
        // A dropped ticket leaves the store too.
        EXPECT_EQ(CredentialStore::instance().memoryValueForTesting(AccountIdentity::kTicketKey),
                  row.kept ? row.ticket : QString());
    }
}

TEST(AccountIdentityTicket, OnlyVisibleAsciiIsAcceptable)
{
    // The empty text stands for having no ticket and is acceptable.
    EXPECT_TRUE(AccountIdentity::isAcceptableTicket(QString()));
    // Begins and ends with the two limits of the range, 0x21 and 0x7e; the blank and 0x7f in the
    // list below are their neighbours outside it.
    EXPECT_TRUE(AccountIdentity::isAcceptableTicket(QStringLiteral("!vt1.AZaz09-_~")));
    for (const QString &bad : {QStringLiteral(" "), QStringLiteral("a b"), QStringLiteral("a\r"), QStringLiteral("a\n"),
                               QStringLiteral("\t"), QString(QChar(0x7f)), QString(QChar(0)), QStringLiteral("\u00e9"),
                               QStringLiteral("\u7968")})
        EXPECT_FALSE(AccountIdentity::isAcceptableTicket(bad)) << bad.toStdString();
}

TEST_F(AccountIdentityTest, WithoutAnyCredentialStoreTheIdentityLivesInPreferencesAndTheSeedIsNeverLogged)
{
    QStringList lines;
    setLogSinkForTesting([&lines](const QString &tag, const QString &msg) { lines << tag + QLatin1Char(' ') + msg; });
    // With this error the load makes a seed and keeps it in the preferences. The errors in the
    // next test, where a seed may exist but cannot be read, make the load fail instead.
    CredentialStore::instance().setMemoryErrorForTesting(5);  // no backend on this machine
    runTask(identity().loadIdentity());
    const QString seed = identity().seedHex();
    EXPECT_EQ(prefs().getString(AccountIdentity::kSeedKey), seed);

    identity.restart();
    runTask(identity().loadIdentity());
    EXPECT_EQ(identity().seedHex(), seed) << "a second start without a credential store must keep the identity";
    // The sink has been active since before the seed was made, so the first load and the second
    // are both covered.
    for (const auto &line : lines)
        EXPECT_FALSE(line.contains(seed)) << line.toStdString();
}

// A keychain that holds the seed but fails the read (locked, an unanswered
// prompt, no answer in time) must never lead to a new identity.
TEST_F(AccountIdentityTest, AFailedReadFailsTheLoadAndKeepsTheStoredSeed)
{
    auto &store = CredentialStore::instance();
    runTask(store.write(AccountIdentity::kSeedKey, kRfcSeed));
    // Both codes have to be treated alike: the read gave no answer, which does not mean that there
    // is no seed.
    for (int error : {7, -1}) {
        identity.restart();
        store.setMemoryErrorForTesting(error);
        EXPECT_THROW(runTask(identity().loadIdentity()), VeltoError) << "error " << error;
        // A failed load leaves no half-made identity that could sign or be shown.
        EXPECT_TRUE(identity().seedHex().isEmpty());
        // The error is lifted before the stores are examined and before the last load below, which
        // has to find the old seed again.
        store.setMemoryErrorForTesting(0);
        EXPECT_EQ(store.memoryValueForTesting(AccountIdentity::kSeedKey), kRfcSeed) << "error " << error;
        // A new seed written to the preferences would be just as harmful, since a valid plain copy
        // takes the place of the stored seed at the next load.
        EXPECT_FALSE(prefs().contains(AccountIdentity::kSeedKey)) << "error " << error;
    }
    identity.restart();
    runTask(identity().loadIdentity());
    EXPECT_EQ(identity().seedHex(), kRfcSeed);
    EXPECT_EQ(identity().publicKeyHex(), kRfcPublic);
}

TEST_F(AccountIdentityTest, APlainSeedMovesIntoTheCredentialStoreOnceItCanBeWritten)
{
    auto &store = CredentialStore::instance();
    prefs().setString(AccountIdentity::kSeedKey, kRfcSeed);
    prefs().setString(AccountIdentity::kTicketKey, QStringLiteral("old-ticket"));

    // The store is down: the plain copy is used and stays.
    store.setMemoryErrorForTesting(7);
    runTask(identity().loadIdentity());
    EXPECT_EQ(identity().publicKeyHex(), kRfcPublic);
    EXPECT_EQ(prefs().getString(AccountIdentity::kSeedKey), kRfcSeed);

    // The next start with a working store moves it and drops the plain copy.
    store.setMemoryErrorForTesting(0);
    // The move is part of loading, so it takes a new start and does not happen as soon as the
    // store recovers.
    identity.restart();
    runTask(identity().loadIdentity());
    EXPECT_EQ(identity().publicKeyHex(), kRfcPublic);
    EXPECT_EQ(identity().sessionTicket(), QStringLiteral("old-ticket"));
    EXPECT_EQ(store.memoryValueForTesting(AccountIdentity::kSeedKey), kRfcSeed);
    EXPECT_EQ(store.memoryValueForTesting(AccountIdentity::kTicketKey), QStringLiteral("old-ticket"));
    // The plain copies may go only when the protected ones are in place; dropping them while the
    // store was down would have lost the account.
    EXPECT_FALSE(prefs().contains(AccountIdentity::kSeedKey));
    EXPECT_FALSE(prefs().contains(AccountIdentity::kTicketKey));
}

TEST_F(AccountIdentityTest, ConcurrentFirstLoadsMakeOneIdentity)
{
    QStringList loaded;
    // Loads are counted by their log line, so this test depends on the message beginning with
    // these words.
    setLogSinkForTesting([&loaded](const QString &, const QString &msg) {
        if (msg.startsWith(QStringLiteral("identity loaded")))
            loaded << msg;
    });
    // Both loads are requested before either one is awaited. If they did not share their work,
    // each could find the store empty and make a seed, and the identity in memory could differ
    // from the stored one.
    auto a = identity().loadIdentity();
    auto b = identity().loadIdentity();
    runTask(std::move(a));
    runTask(std::move(b));
    EXPECT_EQ(loaded.size(), 1) << loaded.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(CredentialStore::instance().memoryValueForTesting(AccountIdentity::kSeedKey), identity().seedHex());
}

// Values found under the seed's key that are not a seed.
struct MalformedSeed {
    // Used only for traces, so blanks are fine here, unlike in SeedCase.
    const char *name;
    QString value;
};

// Apart from the first two, the values are damaged forms of one valid seed, and several still
// contain all its digits. A lenient parser would take those for the seed, so they show that the
// load uses the strict form. The base64 row is the same 32 bytes in another notation.
std::vector<MalformedSeed> malformedSeeds()
{
    return {
        {"empty", QString()},
        {"blank", QStringLiteral("   ")},
        {"63 digits", kRfcSeed.left(63)},
        {"65 digits", kRfcSeed + QStringLiteral("0")},
        {"base64", QString::fromLatin1(QByteArray::fromHex(kRfcSeed.toLatin1()).toBase64())},
        {"0x prefix", QStringLiteral("0x") + kRfcSeed},
        {"trailing NUL", kRfcSeed + QChar(0)},
        {"split by a newline", kRfcSeed.left(32) + QStringLiteral("\n") + kRfcSeed.mid(32)},
        {"split by a blank", kRfcSeed.left(32) + QStringLiteral(" ") + kRfcSeed.mid(32)},
        {"not hex", kRfcSeed.left(63) + QStringLiteral("g")},
    };
}

// Adds what the choice between two stored seeds needs: stores that can be emptied between rows, a
// lookup for values kept aside, and a check that such values stay out of the log.
class SeedSelectionTest : public AccountIdentityTest {
protected:
    void SetUp() override
    {
        // The base class switches to the in-memory store and stops the clock; its TearDown() also
        // removes the sink installed below.
        AccountIdentityTest::SetUp();
        setLogSinkForTesting([this](const QString &tag, const QString &msg) { logLines << tag + QLatin1Char(' ') + msg; });
    }

    // A fresh installation: both stores empty.
    void startEmpty()
    {
        CredentialStore::useMemoryForTesting(true);
        // The index of values kept aside is removed too, otherwise keptAside() could find an entry
        // left by an earlier row.
        for (const QString &k : {AccountIdentity::kSeedKey, AccountIdentity::kPublicKeyKey, AccountIdentity::kUidHashKey,
                                 CredentialStore::asideIndexKey(AccountIdentity::kSeedKey)})
            prefs().remove(k);
        // Comes after the stores are emptied, so the new identity begins with nothing in memory or
        // on disk.
        identity.restart();
        logLines.clear();
    }
    // Started again: the same stores, a new process.
    void restart()
    {
        identity.restart();
        runTask(identity().loadIdentity());
    }
    // A value kept aside for the seed's key, wherever it was kept.
    std::optional<QString> keptAside(const QString &value)
    {
        // The name of the entry is derived from the seed's key and the value itself, so different
        // values do not overwrite one another.
        const QString aside = CredentialStore::asideKey(AccountIdentity::kSeedKey, value);
        // The index in the preferences decides: an entry that is not listed counts as lost, since
        // nothing would lead back to it.
        if (!prefs().getStringList(CredentialStore::asideIndexKey(AccountIdentity::kSeedKey))
                 .value_or(QStringList())
                 .contains(aside))
            return std::nullopt;
        // The credential store is tried first; the preferences are the place for a value the
        // credential store could not take.
        if (auto kept = CredentialStore::instance().memoryValueForTesting(aside))
            return kept;
        return prefs().getString(aside);
    }
    // Reads the entry directly, without going through the identity; it is nullopt when there is no
    // entry.
    std::optional<QString> keychainSeed()
    {
        return CredentialStore::instance().memoryValueForTesting(AccountIdentity::kSeedKey);
    }
    void expectNotLogged(const QString &value)
    {
        // Too short to be a secret, and contained in any line.
        if (value.trimmed().size() < 16)
            return;
        for (const QString &line : logLines)
            EXPECT_FALSE(line.contains(value)) << line.toStdString();
    }

    QStringList logLines;
};

// The seed is the account: a valid one in the credential store is used
// whatever plain copy lies beside it, and the plain copy is kept aside.
TEST_F(SeedSelectionTest, AMalformedPlainCopyNeverHidesAValidSeedInTheCredentialStore)
{
    for (const MalformedSeed &form : malformedSeeds()) {
        SCOPED_TRACE(form.name);
        startEmpty();
        CredentialStore::instance().setMemoryValueForTesting(AccountIdentity::kSeedKey, kRfcSeed);
        // A valid plain copy would win over the credential store, so the load has to parse it
        // before it prefers it.
        prefs().setString(AccountIdentity::kSeedKey, form.value);

        runTask(identity().loadIdentity());
        EXPECT_EQ(identity().seedHex(), kRfcSeed);
        EXPECT_EQ(identity().publicKeyHex(), kRfcPublic);
        EXPECT_EQ(keychainSeed(), kRfcSeed) << "the valid seed is never overwritten";
        EXPECT_FALSE(prefs().contains(AccountIdentity::kSeedKey));
        // Even a useless value is kept, down to the empty text: the load does not judge what it
        // might have been worth.
        EXPECT_EQ(keptAside(form.value), form.value);
        expectNotLogged(form.value);

        // The second start has only the credential store's seed left to read and has to reach the
        // same result.
        restart();
        EXPECT_EQ(identity().publicKeyHex(), kRfcPublic);
        EXPECT_EQ(keychainSeed(), kRfcSeed);
    }
}

// A malformed value in the credential store is kept aside and replaced: by a
// valid plain copy when there is one, else by a new seed.
TEST_F(SeedSelectionTest, AMalformedValueInTheCredentialStoreIsKeptAsideAndAValidSeedIsUsed)
{
    // Not the seed the malformed values are made from, so a seed repaired from one of them could
    // not pass for the plain copy.
    const QString plainSeed = kRfcSeed2;
    // Ten malformed values, with and without a plain copy, give twenty cases.
    for (const bool validPlainCopy : {false, true}) {
        for (const MalformedSeed &form : malformedSeeds()) {
            SCOPED_TRACE(std::string(form.name) + (validPlainCopy ? ", valid plain copy" : ", no plain copy"));
            startEmpty();
            CredentialStore::instance().setMemoryValueForTesting(AccountIdentity::kSeedKey, form.value);
            if (validPlainCopy)
                prefs().setString(AccountIdentity::kSeedKey, plainSeed);

            runTask(identity().loadIdentity());
            // An assertion, because the seed is parsed below and parseSeedHex() throws on a wrong
            // length.
            ASSERT_EQ(identity().seedHex().size(), 64);
            const QString seed = identity().seedHex();
            if (validPlainCopy) {
                EXPECT_EQ(seed, plainSeed) << "the valid seed is never replaced by a new one";
            }
            EXPECT_EQ(identity().publicKeyHex(),
                      AccountIdentity::bytesToHex(AccountIdentity::publicKeyFromSeed(AccountIdentity::parseSeedHex(seed))));
            EXPECT_EQ(keychainSeed(), seed);
            EXPECT_FALSE(prefs().contains(AccountIdentity::kSeedKey));
            EXPECT_EQ(keptAside(form.value), form.value);
            expectNotLogged(form.value);
            // The seed now in use is checked as well, be it the plain copy or a newly made one.
            expectNotLogged(seed);

            // A working identity: the next start has the same one, and signs.
            restart();
            EXPECT_EQ(identity().seedHex(), seed);
            // The entry kept aside has to outlast the next start and is not cleaned up once a
            // valid seed is in place.
            EXPECT_EQ(keptAside(form.value), form.value);
            EXPECT_EQ(AccountIdentity::signWithSeed(AccountIdentity::parseSeedHex(identity().seedHex()), "m").size(), 64);
        }
    }
}

// The plain copy is the newest seed (written while the credential store
// failed); the protected seed it replaces is kept aside, not lost.
TEST_F(SeedSelectionTest, AValidPlainCopyReplacesTheCredentialStoresSeedWhichIsKeptAside)
{
    startEmpty();
    CredentialStore::instance().setMemoryValueForTesting(AccountIdentity::kSeedKey, kRfcSeed);
    prefs().setString(AccountIdentity::kSeedKey, kRfcSeed2);
    runTask(identity().loadIdentity());
    EXPECT_EQ(identity().seedHex(), kRfcSeed2);
    // The plain seed has moved over completely: it is in the credential store, and its copy in the
    // preferences is gone.
    EXPECT_EQ(keychainSeed(), kRfcSeed2);
    EXPECT_FALSE(prefs().contains(AccountIdentity::kSeedKey));
    EXPECT_EQ(keptAside(kRfcSeed), kRfcSeed);
    expectNotLogged(kRfcSeed);
    expectNotLogged(kRfcSeed2);
}

// A malformed value that cannot be kept anywhere stays where it is, and no
// new seed is made over it.
TEST_F(SeedSelectionTest, AMalformedValueThatCannotBeKeptAsideIsNeverReplaced)
{
    startEmpty();
    const QString malformed = QStringLiteral("0x") + kRfcSeed;
    CredentialStore::instance().setMemoryValueForTesting(AccountIdentity::kSeedKey, malformed);
    // The credential store takes no write, and the preference store's
    // folder is a file now: no write there succeeds, whatever the rights.
    CredentialStore::instance().setMemoryFaultHookForTesting([](char operation, const QString &) {
        // Only writes fail. Reads still work, so the load does see the malformed value and has to
        // decide what to do with it.
        return operation == 'w' ? 7 : 0;
    });
    // Taken before the folder is removed. The path is used again below to create the file in its
    // place and to restore the folder.
    const QString folder = QFileInfo(prefs().filePath()).absolutePath();
    ASSERT_TRUE(QDir(folder).removeRecursively());
    {
        // In a block of its own, so that the file is closed again before the load and before it is
        // removed.
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    // Without a place to keep the old value the load fails, because going on would mean writing a
    // new seed over it.
    EXPECT_THROW(runTask(identity().loadIdentity()), VeltoError);
    // The folder is put back so that the preferences have their place again after this test.
    ASSERT_TRUE(QFile::remove(folder));
    ASSERT_TRUE(QDir().mkpath(folder));
    CredentialStore::instance().setMemoryFaultHookForTesting({});
    EXPECT_EQ(keychainSeed(), malformed);
    EXPECT_TRUE(identity().seedHex().isEmpty());
}

// Another copy of the application, with preferences of its own, shares the
// credential store and makes its seed at the same time: both end with one
// seed, the one stored, and neither switches at its next start.
TEST_F(SeedSelectionTest, AnotherCopyMakingItsSeedAtTheSameTimeEndsWithTheSameSeed)
{
    struct Row {
        const char *name;
        int otherWritesAtRead;  // the read of the seed's key before which the other copy writes
    };
    // Reads of the key: the load's (1), the claim's in its turn (2), the
    // read-back after writing (3).
    const Row rows[] = {
        {"the other copy stores first, while this one makes its seed", 2},
        {"the other copy writes over this one's new seed", 3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        startEmpty();
        // The hook is stored as a copy, so the counter is shared through a pointer, and a new one
        // is made for each row.
        auto reads = std::make_shared<int>(0);
        CredentialStore::instance().setMemoryFaultHookForTesting([reads, row](char operation, const QString &key) {
            // The count comes last in the condition, so only reads of the seed's key are counted.
            // The other copy's seed is put in place before the read goes on, so with 2 the first
            // read still finds nothing and the second already returns that seed.
            if (operation == 'r' && key == AccountIdentity::kSeedKey && ++*reads == row.otherWritesAtRead)
                CredentialStore::instance().setMemoryValueForTesting(key, kRfcSeed2);
            // No fault is reported: the read goes through and returns what is stored by now.
            return 0;
        });
        runTask(identity().loadIdentity());
        CredentialStore::instance().setMemoryFaultHookForTesting({});
        EXPECT_EQ(identity().seedHex(), kRfcSeed2);
        EXPECT_EQ(keychainSeed(), kRfcSeed2);
        // The key in the preferences has to belong to the seed adopted in the end, not to the one
        // made first and given up.
        EXPECT_EQ(prefs().getString(AccountIdentity::kPublicKeyKey), identity().publicKeyHex());
        restart();
        EXPECT_EQ(identity().seedHex(), kRfcSeed2);
    }
}

TEST_F(AccountIdentityTest, ShortLabelNeedsAPublicKey)
{
    // Before the load there is no key to shorten, so a fixed text stands in for the label.
    EXPECT_EQ(identity().shortIdentityLabel(), QStringLiteral("VT-初始化中"));
    runTask(CredentialStore::instance().write(AccountIdentity::kSeedKey, kRfcSeed));
    runTask(identity().loadIdentity());
    // The first six and the last six digits of the public key in upper case: d75a98 and 07511a.
    EXPECT_EQ(identity().shortIdentityLabel(), QStringLiteral("VT-D75A98...07511A"));
}

TEST_F(AccountIdentityTest, TicketHoursLeftRoundsUp)
{
    const qint64 now = Clock::nowMs() / 1000;
    struct Case {
        qint64 expiresIn;
        int hours;
    };
    // One second left counts as a full hour, 3600 seconds are still 1 and 3601 become 2. At or
    // past the expiry the result is 0 and not negative.
    for (const Case c : {Case{1, 1}, Case{3600, 1}, Case{3601, 2}, Case{0, 0}, Case{-50, 0}}) {
        // The expiry is read when the identity is loaded, so a new value needs a new identity.
        identity.restart();
        prefs().setInt(AccountIdentity::kTicketExpiryKey, now + c.expiresIn);
        runTask(identity().loadIdentity());
        EXPECT_EQ(identity().ticketHoursLeft(), c.hours) << "expires in " << c.expiresIn;
    }
}

TEST_F(AccountIdentityTest, AccountUpdateChangesOnlyKeysPresentWithTheRightKind)
{
    runTask(identity().loadIdentity());
    // The balance is sent as an integer and the megabytes as a fraction; both count as numbers.
    identity().applyAccountUpdate(Json{{"tier", "vip"}, {"vip_expires_at", "2027-01-01T00:00:00Z"},
                                       {"credit_balance", 7}, {"remaining_shared_mb", 2048.5}});
    EXPECT_EQ(identity().tier(), QStringLiteral("vip"));
    EXPECT_EQ(identity().vipExpiresAt(), QStringLiteral("2027-01-01T00:00:00Z"));
    EXPECT_EQ(identity().creditBalance(), 7);
    EXPECT_EQ(identity().remainingSharedMb(), 2048.5);
    // An applied value is written to the preferences at once, so it is still there after a
    // restart.
    EXPECT_EQ(prefs().getString(AccountIdentity::kTierKey), QStringLiteral("vip"));
    EXPECT_EQ(prefs().getDouble(AccountIdentity::kCreditBalanceKey), 7);
    EXPECT_EQ(prefs().getDouble(AccountIdentity::kRemainingSharedMbKey), 2048.5);

    // Numbers sent as texts and absent keys change nothing.
    identity().applyAccountUpdate(Json{{"credit_balance", "9"}, {"remaining_shared_mb", "1"}, {"used_proxy_mb", 99}});
    EXPECT_EQ(identity().creditBalance(), 7);
    EXPECT_EQ(identity().remainingSharedMb(), 2048.5);
    // The 99 was a proper number and is still ignored: an account update does not touch the used
    // traffic, which applyTrafficReconciliation() sets.
    EXPECT_EQ(identity().usedProxyMb(), 0);
    EXPECT_EQ(identity().tier(), QStringLiteral("vip"));
}

TEST_F(AccountIdentityTest, TrafficReconciliationAppliesWhatIsGiven)
{
    runTask(identity().loadIdentity());
    identity().applyTrafficReconciliation(12.25);
    EXPECT_EQ(identity().usedProxyMb(), 12.25);
    EXPECT_EQ(prefs().getDouble(AccountIdentity::kUsedProxyMbKey), 12.25);
    // Figures left out of the call are not written either, so the defaults in memory do not turn
    // into stored values.
    EXPECT_FALSE(prefs().contains(AccountIdentity::kTierKey));
    EXPECT_FALSE(prefs().contains(AccountIdentity::kCreditBalanceKey));

    identity().applyTrafficReconciliation(20, 3.5, 480, QString());
    EXPECT_EQ(identity().tier(), QStringLiteral("free")) << "an empty tier is not applied";
    EXPECT_EQ(identity().creditBalance(), 3.5);
    EXPECT_EQ(identity().remainingSharedMb(), 480);
    EXPECT_FALSE(prefs().contains(AccountIdentity::kTierKey));

    // An absent optional means no news and leaves the figure alone; it does not set it to zero, as
    // the balance of 3.5 below shows.
    identity().applyTrafficReconciliation(21, std::nullopt, std::nullopt, QStringLiteral("pro"));
    EXPECT_EQ(identity().tier(), QStringLiteral("pro"));
    EXPECT_EQ(prefs().getString(AccountIdentity::kTierKey), QStringLiteral("pro"));
    EXPECT_EQ(identity().creditBalance(), 3.5);
}

class DeviceHashTest : public AccountIdentityTest {
protected:
    // Salt and value are joined without a separator, hashed as UTF-8 and given in lower-case hex.
    // The salt comes from the deployment, so the tests hold whatever it is set to.
    static QString expected(const QString &value)
    {
        return AccountIdentity::bytesToHex(QCryptographicHash::hash(
            (QString::fromStdString(deployment().deviceHashSalt) + value).toUtf8(), QCryptographicHash::Sha256));
    }
    velto::testing::FakeCommand fakes;
};

TEST_F(DeviceHashTest, UsesThePlatformUuidFromIoreg)
{
    // The serial number stands before the UUID in the output, so the value has to be found by its
    // name and not by its position.
    fakes.install(QStringLiteral("ioreg"),
                  "+-o J314sAP  <class IOPlatformExpertDevice>\n"
                  "    \"IOPlatformSerialNumber\" = \"C02XXXX\"\n"
                  "    \"IOPlatformUUID\" = \"1A2B3C4D-0000-1111-2222-333344445555\"\n");
    const QString hash = runTask(identity().computeDeviceHash());
    EXPECT_EQ(hash, expected(QStringLiteral("1A2B3C4D-0000-1111-2222-333344445555")));
    ASSERT_EQ(fakes.calls(QStringLiteral("ioreg")).size(), 1);
    // The arguments are compared exactly, as they limit the output to the one device entry that
    // holds the UUID.
    EXPECT_EQ(fakes.calls(QStringLiteral("ioreg")).first().arguments,
              (QStringList{QStringLiteral("-rd1"), QStringLiteral("-c"), QStringLiteral("IOPlatformExpertDevice")}));
    // Computed once per process.
    EXPECT_EQ(runTask(identity().computeDeviceHash()), hash);
    // Still one call: the second result came from memory, without running the command again.
    EXPECT_EQ(fakes.calls(QStringLiteral("ioreg")).size(), 1);
}

TEST_F(DeviceHashTest, FallsBackToTheHostNameWithoutAUuid)
{
    // The host name carries the prefix macos: before it is salted and hashed.
    const QString fallback = expected(QStringLiteral("macos:") + QSysInfo::machineHostName());
    struct Case {
        const char *name;
        QByteArray output;
        int exitCode;
    };
    // The second case prints a UUID but exits with 1: the output of a failed command is not used,
    // so the result is the host name's hash and not that of ABC.
    for (const Case &c : {Case{"no uuid line", "+-o Root <class IORegistryEntry>\n", 0},
                          Case{"failing ioreg", "\"IOPlatformUUID\" = \"ABC\"\n", 1}}) {
        // The hash is remembered by the identity, so without a restart the second case would only
        // see the result of the first.
        identity.restart();
        fakes.install(QStringLiteral("ioreg"), c.output, c.exitCode);
        EXPECT_EQ(runTask(identity().computeDeviceHash()), fallback) << c.name;
    }
}

} // namespace
