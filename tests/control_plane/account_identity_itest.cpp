/*
 * Drives the account handshake end to end against the development service of the fixture: the
 * client asks for a challenge, signs it with its seed, posts the signature and takes a ticket and
 * account figures from the answer. The tests shape the service's side through IdentityApiState,
 * run one client call, and then compare the identity in memory, the two stores and the requests
 * the service recorded. What a test puts into the stores has to be there before the identity is
 * first loaded, or restart() has to come in between, because the identity works from memory after
 * that. A refused or failed verification gives false and leaves the earlier ticket and figures in
 * force.
 */
#include "app/control_plane/account_identity.h"
#include "app/control_plane/control_plane_api.h"
#include "app/core/text_table.h"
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
#include "tools/dev_service/identity_api.h"

#include <QCryptographicHash>
#include <gtest/gtest.h>

using namespace velto;
using velto::dev::IdentityApiState;
using velto::testing::runTask;

namespace {

// A fixed key pair lets a test set up the account on the service by public key before the client
// has loaded anything.
const QString kRfcSeed = QStringLiteral("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const QString kRfcPublic = QStringLiteral("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

Json bodyOf(const velto::dev::DevRequest &r)
{
    return Json::parse(r.body.toStdString());
}

// The handshake against the local control-plane service, with real Ed25519
// signatures checked by the service.
class HandshakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Puts an in-memory store in place of the system's credential store, which also lets the
        // tests read entries back through memoryValueForTesting().
        CredentialStore::useMemoryForTesting(true);
        // No ioreg here: the host-name device hash applies.
        fakes.install(QStringLiteral("ioreg"), QByteArray(), 1);
        // Log lines are collected from the start of the test, so that expectNoSecretLogged() can
        // look through all that was written up to its call.
        setLogSinkForTesting([this](const QString &tag, const QString &msg) { logLines << tag + QLatin1Char(' ') + msg; });
    }
    void TearDown() override
    {
        // The sink writes into logLines through this, so it has to go before the fixture is
        // destroyed; a later log line would otherwise reach a dead list.
        setLogSinkForTesting({});
    }

    // identity() gives the current object and restart() stands for a new process, so what is still
    // there after a restart was read from the stores.
    velto::testing::TestIdentity identity;
    IdentityApiState &serviceState() { return fixture.service().extension<IdentityApiState>(); }
    // Asks the service again at each call, so counts taken before and after an action can be
    // compared. Refused verifications are recorded too.
    QList<velto::dev::DevRequest> verifies() { return fixture.service().requests(QStringLiteral("/api/v1/account/verify")); }

    // Splits the ticket as the client does: the text goes to the credential store, the expiry to
    // the preferences in whole seconds since the epoch. No public key is filed beside it, which
    // the load accepts as a ticket from before keys were stored. Tests that expect identity() to
    // hold this ticket call it before the first load or after restart().
    void holdTicket(const QString &ticket, qint64 expiresIn)
    {
        runTask(CredentialStore::instance().write(AccountIdentity::kTicketKey, ticket));
        PreferenceStore::instance().setInt(AccountIdentity::kTicketExpiryKey, Clock::nowMs() / 1000 + expiresIn);
    }

    // Belongs at the end of a test: it looks for the seed and ticket held at that moment, and for
    // the signatures sent so far.
    void expectNoSecretLogged()
    {
        const QStringList secrets{identity().seedHex(), identity().sessionTicket()};
        for (const auto &line : logLines)
            for (const auto &secret : secrets) {
                // contains() is true for an empty text in whatever line, so a test that ends
                // without a ticket would fail here for no reason.
                if (!secret.isEmpty()) {
                    EXPECT_FALSE(line.contains(secret)) << line.toStdString();
                }
            }
        for (const auto &r : verifies()) {
            // A request without the field gives an empty text, which the condition below passes
            // over for the same reason.
            const QString signature = QString::fromStdString(bodyOf(r).value("signature_hex", std::string()));
            for (const auto &line : logLines)
                EXPECT_FALSE(!signature.isEmpty() && line.contains(signature)) << line.toStdString();
        }
    }

    velto::testing::TempPreferences prefs;
    velto::testing::DevServiceFixture fixture;
    velto::testing::FakeCommand fakes;
    QStringList logLines;
};

TEST_F(HandshakeTest, FullHandshakeIssuesATicketAndPersistsTheFigures)
{
    serviceState().account(QString()).tier = QStringLiteral("free");
    // Stored before the identity is first used: verifyWithServer() loads the identity itself, and
    // with an empty store it would make a new seed whose account has none of the figures set
    // below.
    runTask(CredentialStore::instance().write(AccountIdentity::kSeedKey, kRfcSeed));
    serviceState().account(kRfcPublic).tier = QStringLiteral("vip");
    serviceState().account(kRfcPublic).creditBalance = 12.5;
    serviceState().account(kRfcPublic).remainingSharedMb = 1024;
    serviceState().account(kRfcPublic).usedProxyMb = 7;
    serviceState().account(kRfcPublic).vipExpiresAt = QStringLiteral("2027-06-01T00:00:00Z");

    ASSERT_TRUE(runTask(identity().verifyWithServer(fixture.controlPlane(), QStringLiteral("JP"))));

    EXPECT_TRUE(identity().verified());
    EXPECT_FALSE(identity().sessionTicket().isEmpty());
    EXPECT_TRUE(serviceState().ticketValid(identity().sessionTicket()));
    const qint64 now = Clock::nowMs() / 1000;
    // The clock runs in this test and now is read after the handshake, so the expiry may differ by
    // the time the calls took; 5 seconds allow for that.
    EXPECT_NEAR(double(identity().ticketExpiresAt()), double(now + 24 * 3600), 5);
    // Hours are rounded up, so 86399 seconds left, one second into the ticket's life, still count
    // as 24.
    EXPECT_EQ(identity().ticketHoursLeft(), 24);
    EXPECT_EQ(identity().tier(), QStringLiteral("vip"));
    EXPECT_EQ(identity().creditBalance(), 12.5);
    EXPECT_EQ(identity().remainingSharedMb(), 1024);
    EXPECT_EQ(identity().usedProxyMb(), 7);
    EXPECT_EQ(identity().vipExpiresAt(), QStringLiteral("2027-06-01T00:00:00Z"));

    auto &store = PreferenceStore::instance();
    // The ticket belongs in the credential store alone, while its expiry and the figures are plain
    // preferences. The next start puts the two halves together again, so both have to be written.
    EXPECT_EQ(CredentialStore::instance().memoryValueForTesting(AccountIdentity::kTicketKey), identity().sessionTicket());
    EXPECT_FALSE(store.contains(AccountIdentity::kTicketKey));
    EXPECT_EQ(store.getInt(AccountIdentity::kTicketExpiryKey), identity().ticketExpiresAt());
    EXPECT_EQ(store.getString(AccountIdentity::kTierKey), QStringLiteral("vip"));
    EXPECT_EQ(store.getString(AccountIdentity::kVipExpiresAtKey), QStringLiteral("2027-06-01T00:00:00Z"));
    EXPECT_EQ(store.getDouble(AccountIdentity::kCreditBalanceKey), 12.5);
    EXPECT_EQ(store.getDouble(AccountIdentity::kUsedProxyMbKey), 7);
    EXPECT_EQ(store.getDouble(AccountIdentity::kRemainingSharedMbKey), 1024);

    // What went over the wire.
    const auto challenges = fixture.service().requests(QStringLiteral("/api/v1/account/challenge"));
    ASSERT_EQ(challenges.size(), 1);
    // The whole body is compared, so an additional field in the challenge request fails here as
    // well.
    EXPECT_EQ(bodyOf(challenges[0]), Json({{"pubkey_hex", kRfcPublic.toStdString()}}));
    EXPECT_EQ(challenges[0].header("content-type"), QByteArray("application/json"));
    ASSERT_EQ(verifies().size(), 1);
    const Json body = bodyOf(verifies()[0]);
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it)
        keys.push_back(it.key());
    // Checks the order as well as the names. This relies on Json keeping insertion order; a sorted
    // object would begin with app_version.
    EXPECT_EQ(keys, (std::vector<std::string>{"pubkey_hex", "nonce", "timestamp", "signature_hex", "platform",
                                              "app_version", "country_code", "device_hash"}));
    EXPECT_EQ(body["platform"], "macos");
    // A literal, so a change of the version the client sends has to be made here too.
    EXPECT_EQ(body["app_version"], "1.1.142");
    EXPECT_EQ(body["country_code"], "JP");
    EXPECT_EQ(QString::fromStdString(body["device_hash"].get<std::string>()), *identity().deviceHash());
    // The timestamp is signed as decimal text, so it has to travel as an integer: a fraction or an
    // exponent would give the service another message to check.
    EXPECT_TRUE(body["timestamp"].is_number_integer());
    // Put together by hand instead of with challengeMessage(), so that a change of the format
    // there is noticed. The tag runs straight into the key, and colons stand only before the nonce
    // and the timestamp: with tag T, nonce n1 and timestamp 1800000000 the text is T, the 64 key
    // digits, then :n1:1800000000.
    const QByteArray message = (QString::fromStdString(deployment().authProtocolTag) + kRfcPublic + QLatin1Char(':')
                                + QString::fromStdString(body["nonce"].get<std::string>()) + QLatin1Char(':')
                                + QString::number(body["timestamp"].get<qint64>()))
                                   .toUtf8();
    EXPECT_TRUE(IdentityApiState::signatureValid(
        kRfcPublic, message, QString::fromStdString(body["signature_hex"].get<std::string>())));
    expectNoSecretLogged();
}

TEST_F(HandshakeTest, WrongSignatureIsRefusedAndTheOldTicketStays)
{
    holdTicket(QStringLiteral("ticket-before"), 3600);
    // The service expects another protocol tag, so the client's signature
    // covers a message it does not accept.
    serviceState().protocolTagOverride = QStringLiteral("OTHER-TAG-1");

    // A refusal is an ordinary result, given as false and not as an exception.
    EXPECT_FALSE(runTask(identity().verifyWithServer(fixture.controlPlane(), QStringLiteral("HK"))));
    EXPECT_FALSE(identity().verified());
    EXPECT_EQ(identity().sessionTicket(), QStringLiteral("ticket-before"));
    EXPECT_EQ(CredentialStore::instance().memoryValueForTesting(AccountIdentity::kTicketKey),
              QStringLiteral("ticket-before"));
    EXPECT_TRUE(serviceState().tickets.empty());
    // One request only: the client does not try again after a refusal.
    ASSERT_EQ(verifies().size(), 1);
    expectNoSecretLogged();
}

TEST_F(HandshakeTest, ServiceRefusesASignatureMadeWithAnotherKey)
{
    // Drive the service by hand: challenge for one key, signature of another.
    const QString pub = kRfcPublic;
    // Goes past AccountIdentity and posts to the first base directly, so the test can choose the
    // signature itself and read the bare status.
    auto post = [this](const char *path, const Json &body) {
        return runTask(fixture.controlPlane().postJson(fixture.baseUrl(0) + QString::fromUtf8(path),
                                                 QString::fromStdString(body.dump()),
                                                 {{QStringLiteral("Content-Type"), QStringLiteral("application/json")}},
                                                 std::chrono::seconds(5)));
    };
    const Json challenge = post("/api/v1/account/challenge", {{"pubkey_hex", pub.toStdString()}}).json();
    const QString nonce = QString::fromStdString(challenge["nonce"].get<std::string>());
    const qint64 ts = challenge["timestamp"].get<qint64>();
    // 64 times the digit 1 is a well-formed seed of 32 bytes 0x11, so it signs normally and merely
    // belongs to another key.
    const QByteArray otherSeed = AccountIdentity::parseSeedHex(QString(64, QLatin1Char('1')));
    // The message is the right one for this challenge; the key is the only thing wrong, so the 401
    // can come from nothing else in the signature.
    const QString badSignature = AccountIdentity::bytesToHex(
        AccountIdentity::signWithSeed(otherSeed, AccountIdentity::challengeMessage(pub, nonce, ts).toUtf8()));
    Json verify = {{"pubkey_hex", pub.toStdString()}, {"nonce", nonce.toStdString()}, {"timestamp", ts},
                   {"signature_hex", badSignature.toStdString()}, {"platform", "macos"},
                   {"app_version", "1.1.142"}, {"country_code", "HK"}, {"device_hash", "x"}};
    EXPECT_EQ(post("/api/v1/account/verify", verify).status, 401);
    // The challenge is spent: even the right signature now fails.
    const QString goodSignature = AccountIdentity::bytesToHex(AccountIdentity::signWithSeed(
        AccountIdentity::parseSeedHex(kRfcSeed), AccountIdentity::challengeMessage(pub, nonce, ts).toUtf8()));
    // Key, nonce and timestamp stay as they were. A client whose verification failed therefore
    // needs a new challenge and cannot repeat the old one with a better signature.
    verify["signature_hex"] = goodSignature.toStdString();
    EXPECT_EQ(post("/api/v1/account/verify", verify).status, 401);
    EXPECT_TRUE(serviceState().tickets.empty());
}

TEST_F(HandshakeTest, VerifyCode403KeepsTheOldTicketAndFigures)
{
    holdTicket(QStringLiteral("ticket-before"), 3600);
    // Set before the identity is first used, so the load inside verifyWithServer() picks it up and
    // a figure overwritten by the refused answer would show.
    PreferenceStore::instance().setString(AccountIdentity::kTierKey, QStringLiteral("vip"));
    serviceState().verifyCodeOverride = 403;
    EXPECT_FALSE(runTask(identity().verifyWithServer(fixture.controlPlane(), QStringLiteral("HK"))));
    EXPECT_FALSE(identity().verified());
    EXPECT_EQ(identity().sessionTicket(), QStringLiteral("ticket-before"));
    EXPECT_EQ(identity().tier(), QStringLiteral("vip"));
    EXPECT_EQ(PreferenceStore::instance().getString(AccountIdentity::kTierKey), QStringLiteral("vip"));
}

TEST_F(HandshakeTest, UnreachableControlPlaneGivesFalseWithoutFailing)
{
    // The two bases fail in different ways, one with an error status and one with a broken
    // connection, and neither may surface as an exception.
    fixture.service().setFault(fixture.base(0), velto::dev::DevFault::serverError(503));
    fixture.service().setFault(fixture.base(1), velto::dev::DevFault::drop());
    EXPECT_FALSE(runTask(identity().verifyWithServer(fixture.controlPlane(), QStringLiteral("HK"))));
    // Without a challenge there is nothing to sign, so the second step is never reached.
    EXPECT_TRUE(verifies().isEmpty());
}

TEST_F(HandshakeTest, EnsureTicketRefreshesBelowTenMinutesLeft)
{
    // Held still: the boundary is one second wide.
    Clock::setForTesting(Clock::nowMs());
    // Exactly ten minutes left is still enough: at 600 seconds the held ticket is returned without
    // a request, at 599 it is renewed.
    holdTicket(QStringLiteral("ticket-600"), 600);
    EXPECT_EQ(runTask(identity().ensureTicket(fixture.controlPlane(), QStringLiteral("HK"))), QStringLiteral("ticket-600"));
    EXPECT_TRUE(verifies().isEmpty());

    // Without the restart the identity would still hold ticket-600 in memory and not see the one
    // written next.
    identity.restart();
    holdTicket(QStringLiteral("ticket-599"), 599);
    const QString fresh = runTask(identity().ensureTicket(fixture.controlPlane(), QStringLiteral("HK")));
    EXPECT_EQ(verifies().size(), 1);
    EXPECT_NE(fresh, QStringLiteral("ticket-599"));
    EXPECT_TRUE(serviceState().ticketValid(fresh));
    EXPECT_EQ(fresh, identity().sessionTicket());
}

TEST_F(HandshakeTest, EnsureTicketWithoutATicketVerifiesAndMayStayEmpty)
{
    serviceState().verifyCodeOverride = 500;
    // ensureTicket() reports failure as an empty text, so a caller has to test for that and cannot
    // wait for an exception.
    EXPECT_EQ(runTask(identity().ensureTicket(fixture.controlPlane(), QStringLiteral("HK"))), QString());
    EXPECT_EQ(verifies().size(), 1);
}

TEST_F(HandshakeTest, ImportedSeedReplacesTheIdentityAndVerifiesIt)
{
    runTask(identity().loadIdentity());
    const QString before = identity().publicKeyHex();
    holdTicket(QStringLiteral("ticket-of-old-key"), 3600);

    // A malformed seed changes nothing.
    EXPECT_THROW(runTask(identity().importIdentitySeed(fixture.controlPlane(), kRfcSeed.left(63), QStringLiteral("HK"))), VeltoError);
    EXPECT_EQ(identity().publicKeyHex(), before);

    // Read before the import, since seedHex() gives the new seed afterwards and this value is
    // needed to find the entry kept aside.
    const QString oldSeed = identity().seedHex();
    // A blank in front and upper case are accepted, and the seed is stored in its trimmed
    // lower-case form, as the checks below show.
    runTask(identity().importIdentitySeed(fixture.controlPlane(), QStringLiteral(" ") + kRfcSeed.toUpper(), QStringLiteral("SG")));
    EXPECT_EQ(identity().publicKeyHex(), kRfcPublic);
    // The seed replaced is the only key to its account: kept aside.
    EXPECT_EQ(CredentialStore::instance().memoryValueForTesting(
                  CredentialStore::asideKey(AccountIdentity::kSeedKey, oldSeed)),
              oldSeed);
    EXPECT_EQ(identity().seedHex(), kRfcSeed);
    EXPECT_EQ(CredentialStore::instance().memoryValueForTesting(AccountIdentity::kSeedKey), kRfcSeed);
    EXPECT_EQ(PreferenceStore::instance().getString(AccountIdentity::kPublicKeyKey), kRfcPublic);
    EXPECT_TRUE(identity().verified());
    // That ticket names the account of the replaced key, so it must not be used together with the
    // new one.
    EXPECT_NE(identity().sessionTicket(), QStringLiteral("ticket-of-old-key"));
    ASSERT_FALSE(verifies().isEmpty());
    // The import runs a handshake of its own, signed for the new key and with the country code
    // handed to the import.
    EXPECT_EQ(bodyOf(verifies().last())["pubkey_hex"], kRfcPublic.toStdString());
    EXPECT_EQ(bodyOf(verifies().last())["country_code"], "SG");
    expectNoSecretLogged();
}

// "Copy Key" hands out 64 hex digits too; pasted into the import it must not
// switch to the (empty) account that key would be the seed of.
TEST_F(HandshakeTest, TheAccountsOwnPublicKeyIsRefusedAsASeed)
{
    runTask(identity().loadIdentity());
    ASSERT_TRUE(runTask(identity().verifyWithServer(fixture.controlPlane(), QStringLiteral("HK"))));
    const QString seed = identity().seedHex();
    const QString key = identity().publicKeyHex();
    const QString ticket = identity().sessionTicket();
    // The handshake above has already been counted, so the rows compare with this number and not
    // with zero.
    const qsizetype verifiesBefore = verifies().size();
    struct Row {
        const char *name;
        QString pasted;
    };
    // Both texts are 64 hex digits once trimmed, so the seed parser alone would accept them; the
    // refusal comes from comparing them with the account's own key in normalized form.
    const Row rows[] = {
        {"as copied", key},
        {"upper case with blanks", QStringLiteral("  ") + key.toUpper() + QStringLiteral("\n")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        try {
            runTask(identity().importIdentitySeed(fixture.controlPlane(), row.pasted, QStringLiteral("HK")));
            // Unlike FAIL(), this does not leave the function, so the checks below and the next
            // row still run.
            ADD_FAILURE() << "the public key was imported";
        } catch (const VeltoError &e) {
            EXPECT_EQ(e.message(), velto::tr(AccountIdentity::kPublicKeyImportText));
        }
        // The rows share one identity without a restart, because a refusal has to leave it exactly
        // as it was.
        EXPECT_EQ(identity().seedHex(), seed);
        EXPECT_EQ(identity().publicKeyHex(), key);
        EXPECT_EQ(identity().sessionTicket(), ticket);
        EXPECT_TRUE(identity().verified());
        EXPECT_EQ(CredentialStore::instance().memoryValueForTesting(AccountIdentity::kSeedKey), seed);
        EXPECT_EQ(PreferenceStore::instance().getString(AccountIdentity::kPublicKeyKey), key);
        EXPECT_EQ(verifies().size(), verifiesBefore);
    }
}

TEST_F(HandshakeTest, ATicketThatIsNotVisibleAsciiIsRefusedAndNeverStored)
{
    struct Row {
        const char *name;
        // Held as Json so that a row can also send a number in place of a text.
        Json ticket;
        bool accepted;
        QString taken;  // the ticket as held when accepted
    };
    // Visible ASCII runs from 0x21 to 0x7e, so the blank (0x20) and the delete character (0x7f)
    // lie just outside it. A line break matters most: in a value placed in an HTTP header it would
    // begin a header of its own. An empty ticket is accepted and takes the place of the held one.
    const Row rows[] = {
        {"letters, digits and marks", "vt1.AbC-_~!9", true, QStringLiteral("vt1.AbC-_~!9")},
        {"a number, in its text form", 12345, true, QStringLiteral("12345")},
        {"none issued", "", true, QString()},
        {"a blank inside", "vt1.two words", false, {}},
        {"a header split", "vt1.x\r\nX-Injected: 1", false, {}},
        {"a line feed at the end", "vt1.x\n", false, {}},
        {"a tab", "vt1.\tx", false, {}},
        {"a delete character", "vt1.\x7f", false, {}},
        {"letters beyond ASCII", "vt1.\u00fc\u00f1", false, {}},
        {"CJK", "\u7968\u636e", false, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row begins unverified with ticket-before in the stores. The seed stays the same
        // across rows, so a key filed by an accepted row still matches at the next load.
        identity.restart();
        holdTicket(QStringLiteral("ticket-before"), 3600);
        PreferenceStore::instance().setDouble(AccountIdentity::kCreditBalanceKey, 1.5);
        // Loaded here already, since the next line needs the public key to find the account on the
        // service.
        runTask(identity().loadIdentity());
        // Differs from the 1.5 held locally, so the balance tells whether the answer was applied.
        serviceState().account(identity().publicKeyHex()).creditBalance = 42;
        serviceState().issuedTicketOverride = row.ticket;

        const bool verified = runTask(identity().verifyWithServer(fixture.controlPlane(), QStringLiteral("HK")));
        const auto stored = CredentialStore::instance().memoryValueForTesting(AccountIdentity::kTicketKey);
        EXPECT_EQ(verified, row.accepted);
        if (row.accepted) {
            EXPECT_EQ(identity().sessionTicket(), row.taken);
            EXPECT_EQ(stored, row.taken);
            EXPECT_DOUBLE_EQ(identity().creditBalance(), 42);
        } else {
            // Refused whole: no ticket, no figure, nothing stored.
            EXPECT_FALSE(identity().verified());
            EXPECT_EQ(identity().sessionTicket(), QStringLiteral("ticket-before"));
            EXPECT_EQ(stored, QStringLiteral("ticket-before"));
            EXPECT_DOUBLE_EQ(identity().creditBalance(), 1.5);
            EXPECT_DOUBLE_EQ(*PreferenceStore::instance().getDouble(AccountIdentity::kCreditBalanceKey), 1.5);
        }
    }
}

TEST_F(HandshakeTest, TheTicketIsStoredWithTheKeyItWasIssuedFor)
{
    ASSERT_TRUE(runTask(identity().verifyWithServer(fixture.controlPlane(), QStringLiteral("HK"))));
    EXPECT_EQ(PreferenceStore::instance().getString(AccountIdentity::kTicketPublicKeyKey), identity().publicKeyHex());

    // Importing drops the old key's ticket from the store before the new
    // key's verification answers; a failed one leaves no ticket at all.
    serviceState().verifyCodeOverride = 500;
    // Does not throw although the verification fails: the new seed is in place by then, and the
    // account is merely unverified.
    runTask(identity().importIdentitySeed(fixture.controlPlane(), kRfcSeed, QStringLiteral("HK")));
    EXPECT_FALSE(identity().verified());
    EXPECT_EQ(identity().sessionTicket(), QString());
    EXPECT_EQ(identity().ticketExpiresAt(), 0);
    // An entry that holds an empty text, not a missing one: an optional without a value would not
    // equal QString().
    EXPECT_EQ(CredentialStore::instance().memoryValueForTesting(AccountIdentity::kTicketKey), QString());
    EXPECT_FALSE(PreferenceStore::instance().contains(AccountIdentity::kTicketPublicKeyKey));
    EXPECT_EQ(PreferenceStore::instance().getInt(AccountIdentity::kTicketExpiryKey), 0);

    serviceState().verifyCodeOverride.reset();
    // The failed attempt leaves nothing behind that blocks a later one; the new ticket is filed
    // under the imported key, and the service has it under the same key.
    ASSERT_TRUE(runTask(identity().verifyWithServer(fixture.controlPlane(), QStringLiteral("HK"))));
    EXPECT_EQ(PreferenceStore::instance().getString(AccountIdentity::kTicketPublicKeyKey), kRfcPublic);
    EXPECT_EQ(serviceState().tickets.at(identity().sessionTicket()).publicKeyHex, kRfcPublic);
}

} // namespace

