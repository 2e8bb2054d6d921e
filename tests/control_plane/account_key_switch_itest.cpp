// Switching the account key (importing a seed, restoring the old one) while
// a verification, a 401 re-verification or a payments call is under way,
// against the local control-plane service with replies held in transit: at
// every turn of the event loop the stored ticket belongs to the stored key,
// and the ticket in use to the key in use.
#include "app/control_plane/account_identity.h"
#include "app/control_plane/payments_api_client.h"
#include "app/platform/credential_store.h"
#include "app/platform/detached.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"
#include "support/dev_service_fixture.h"
#include "support/fake_command.h"
#include "support/test_environment.h"
#include "support/test_identity.h"
#include "tools/dev_service/identity_api.h"
#include "tools/dev_service/payments_api.h"

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>

using namespace velto;
using velto::dev::DevHold;
using velto::dev::IdentityApiState;
using velto::dev::PaymentsApiState;
using velto::testing::runTask;
using velto::testing::waitUntil;

namespace {

constexpr auto kWait = std::chrono::seconds(10);
const QString kRegion = QStringLiteral("HK");
const QString kSeedA = QString(64, QLatin1Char('a'));
const QString kSeedB = QStringLiteral("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
constexpr double kCreditsA = 777;
constexpr double kCreditsB = 5;
const QString kVerifyPath = QStringLiteral("/api/v1/account/verify");
const QString kConfigPath = QStringLiteral("/api/v1/payments/config");

QString publicKeyOf(const QString &seedHex)
{
    return AccountIdentity::bytesToHex(AccountIdentity::publicKeyFromSeed(AccountIdentity::parseSeedHex(seedHex)));
}

enum class Switch { Import, Restore };
enum class During { OpeningVerification, ReVerificationAfter401, PaymentsCall };

struct KeySwitchRow {
    const char *name;
    Switch kind;
    During during;
};

// Public: the table's rows drive it.
class KeySwitchTest : public ::testing::Test {
public:
    void SetUp() override
    {
        CredentialStore::useMemoryForTesting(true);
        fakes.install(QStringLiteral("ioreg"), QByteArray(), 1);
        accounts().account(publicKeyOf(kSeedA)).creditBalance = kCreditsA;
        accounts().account(publicKeyOf(kSeedB)).creditBalance = kCreditsB;
        // Checked at every turn of the loop while a row runs.
        watchEveryTurn(&watch);
    }
    void TearDown() override
    {
        fixture.service().clearHolds();
        fixture.service().releaseHeld();
        EXPECT_TRUE(velto::testing::waitForBackgroundWork());
    }

    velto::testing::TestIdentity identity;
    IdentityApiState &accounts() { return fixture.service().extension<IdentityApiState>(); }
    PaymentsApiState &payments() { return fixture.service().extension<PaymentsApiState>(); }

    // Starts from a fresh process whose stored key is `seed`, verified.
    void startWith(const QString &seed)
    {
        identity.restart();
        runTask(CredentialStore::instance().write(AccountIdentity::kSeedKey, seed));
        ASSERT_TRUE(runTask(identity().verifyWithServer(fixture.controlPlane(), kRegion)));
        ASSERT_EQ(identity().publicKeyHex(), publicKeyOf(seed));
    }

    int hold(const QString &path, const QByteArray &method)
    {
        return fixture.service().holdReplies(DevHold{path, method, 1, std::nullopt});
    }
    bool waitHeld(int id) { return waitUntil([&] { return fixture.service().heldCount(id) == 1; }, kWait); }

    // Lets a held verify reply of the key in use go, then turns the loop
    // `turns` times, or with kWhileStored waits until its ticket is being
    // stored (the reply's figures are in, the store write under way).
    static constexpr int kWhileStored = -1;
    void letVerifyGo(int held, int turns)
    {
        identity().applyAccountUpdate(Json{{"credit_balance", 0.0}});
        fixture.service().releaseHeld(held);
        if (turns == kWhileStored) {
            ASSERT_TRUE(waitUntil([&] { return identity().creditBalance() == kCreditsA; }, kWait));
        } else {
            for (int i = 0; i < turns; ++i)
                QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
    }

    // The public key the service issued `ticket` for; empty for one it never issued.
    QString ownerOf(const QString &ticket)
    {
        auto it = accounts().tickets.find(ticket);
        return it == accounts().tickets.end() ? QString() : it->second.publicKeyHex;
    }

    // What is wrong with the stored and the in-memory pairing of key and ticket
    // at this moment (empty when nothing is).
    QString mismatch()
    {
        const auto storedSeed = CredentialStore::instance().memoryValueForTesting(AccountIdentity::kSeedKey);
        const QString storedTicket =
            CredentialStore::instance().memoryValueForTesting(AccountIdentity::kTicketKey).value_or(QString());
        if (storedSeed && !storedTicket.isEmpty()) {
            const QString storedKey = publicKeyOf(*storedSeed);
            if (ownerOf(storedTicket) != storedKey)
                return QStringLiteral("the stored ticket belongs to another key than the stored one");
            if (PreferenceStore::instance().getString(AccountIdentity::kTicketPublicKeyKey) != storedKey)
                return QStringLiteral("the stored ticket is filed under another key");
        }
        const QString ticket = identity().sessionTicket();
        if (!ticket.isEmpty() && !identity().publicKeyHex().isEmpty() && ownerOf(ticket) != identity().publicKeyHex())
            return QStringLiteral("the ticket in use belongs to another key than the one in use");
        return {};
    }

    // Checks the pairing at every turn of the event loop.
    struct Watch {
        QTimer timer;
        QStringList seen;
    };
    void watchEveryTurn(Watch *w)
    {
        w->timer.setInterval(0);
        QObject::connect(&w->timer, &QTimer::timeout, [this, w] {
            const QString wrong = mismatch();
            if (!wrong.isEmpty() && !w->seen.contains(wrong))
                w->seen << wrong;
        });
    }

    velto::testing::TempPreferences prefs;
    velto::testing::DevServiceFixture fixture;
    velto::testing::FakeCommand fakes;
    Watch watch;
};

// The outcome of work started without waiting, read once it has ended.
struct Outcome {
    bool done = false;
    bool verified = false;
    QString failure;
};

QCoro::Task<> verifyInto(AccountIdentity &identity, ControlPlaneApi controlPlane, std::shared_ptr<Outcome> out)
{
    out->verified = co_await identity.verifyWithServer(controlPlane, kRegion);
    out->done = true;
}

QCoro::Task<> configInto(AccountIdentity &identity, ControlPlaneApi controlPlane, std::shared_ptr<Outcome> out)
{
    try {
        co_await PaymentsApiClient::fetchPaymentConfig(identity, controlPlane, kRegion);
    } catch (const VeltoError &e) {
        out->failure = e.message();
    }
    out->done = true;
}

} // namespace

TEST_F(KeySwitchTest, TheStoredTicketAlwaysBelongsToTheStoredKey)
{
    const KeySwitchRow rows[] = {
        {"import during the opening verification", Switch::Import, During::OpeningVerification},
        {"restore during the opening verification", Switch::Restore, During::OpeningVerification},
        {"import during a 401 re-verification", Switch::Import, During::ReVerificationAfter401},
        {"restore during a 401 re-verification", Switch::Restore, During::ReVerificationAfter401},
        {"import during a payments call", Switch::Import, During::PaymentsCall},
        {"restore during a payments call", Switch::Restore, During::PaymentsCall},
    };
    for (const KeySwitchRow &row : rows) {
        SCOPED_TRACE(row.name);
        startWith(kSeedA);
        QString toSeed = kSeedB;
        double toCredits = kCreditsB;
        if (row.kind == Switch::Restore) {
            // Another account in use, then the first one restored.
            runTask(identity().importIdentitySeed(fixture.controlPlane(), kSeedB, kRegion));
            ASSERT_EQ(identity().publicKeyHex(), publicKeyOf(kSeedB));
            toSeed = kSeedA;
            toCredits = kCreditsA;
        }
        watch.seen.clear();
        watch.timer.start();

        auto out = std::make_shared<Outcome>();
        int held = 0;
        switch (row.during) {
        case During::OpeningVerification:
            held = hold(kVerifyPath, "POST");
            runDetached(verifyInto(identity(), fixture.controlPlane(), out), "TEST");
            break;
        case During::ReVerificationAfter401:
            payments().forceUnauthorized = 1;
            held = hold(kVerifyPath, "POST");
            runDetached(configInto(identity(), fixture.controlPlane(), out), "TEST");
            break;
        case During::PaymentsCall:
            held = hold(kConfigPath, "GET");
            runDetached(configInto(identity(), fixture.controlPlane(), out), "TEST");
            break;
        }
        ASSERT_TRUE(waitHeld(held));
        runTask(identity().importIdentitySeed(fixture.controlPlane(), toSeed, kRegion));
        EXPECT_EQ(identity().publicKeyHex(), publicKeyOf(toSeed));
        fixture.service().releaseHeld(held);
        ASSERT_TRUE(waitUntil([&] { return out->done; }, kWait));
        ASSERT_TRUE(velto::testing::waitForBackgroundWork());
        watch.timer.stop();

        // The work for the old key ended without effect on the new one.
        EXPECT_FALSE(out->verified);
        if (row.during != During::OpeningVerification) {
            EXPECT_EQ(out->failure, AccountIdentity::kKeySwitchedError);
        }
        EXPECT_EQ(watch.seen, QStringList{});
        EXPECT_EQ(mismatch(), QString());
        const QString toKey = publicKeyOf(toSeed);
        EXPECT_EQ(ownerOf(identity().sessionTicket()), toKey);
        EXPECT_EQ(ownerOf(*CredentialStore::instance().memoryValueForTesting(AccountIdentity::kTicketKey)), toKey);
        EXPECT_DOUBLE_EQ(identity().creditBalance(), toCredits);
        EXPECT_DOUBLE_EQ(*PreferenceStore::instance().getDouble(AccountIdentity::kCreditBalanceKey), toCredits);
        EXPECT_TRUE(identity().verified());

        // A fresh process finds the same pairing.
        identity.restart();
        runTask(identity().loadIdentity());
        EXPECT_EQ(identity().publicKeyHex(), toKey);
        EXPECT_EQ(ownerOf(identity().sessionTicket()), toKey);
    }
}

TEST_F(KeySwitchTest, AnImportAtAnyPointOfAVerificationKeepsThePairing)
{
    // The import lands at a later turn after the old key's verify reply was
    // let go: before it is read, as it is read, and once its ticket is
    // being stored (the figures are in, the store write is under way).
    for (const int turns : {0, 1, 2, 3, 4, 6, 8, kWhileStored}) {
        SCOPED_TRACE(turns);
        startWith(kSeedA);
        watch.seen.clear();
        watch.timer.start();
        const int held = hold(kVerifyPath, "POST");
        auto out = std::make_shared<Outcome>();
        runDetached(verifyInto(identity(), fixture.controlPlane(), out), "TEST");
        ASSERT_TRUE(waitHeld(held));
        ASSERT_NO_FATAL_FAILURE(letVerifyGo(held, turns));
        runTask(identity().importIdentitySeed(fixture.controlPlane(), kSeedB, kRegion));
        ASSERT_TRUE(waitUntil([&] { return out->done; }, kWait));
        ASSERT_TRUE(velto::testing::waitForBackgroundWork());
        watch.timer.stop();
        EXPECT_EQ(watch.seen, QStringList{});
        EXPECT_EQ(ownerOf(identity().sessionTicket()), publicKeyOf(kSeedB));
        EXPECT_DOUBLE_EQ(identity().creditBalance(), kCreditsB);
    }
}

TEST_F(KeySwitchTest, AKeySwitchStartsAHandshakeOfItsOwn)
{
    // A verification of the old key under way is not joined by one for the
    // new key: the new key's callers get its own ticket.
    startWith(kSeedA);
    const int held = hold(kVerifyPath, "POST");
    auto old = std::make_shared<Outcome>();
    runDetached(verifyInto(identity(), fixture.controlPlane(), old), "TEST");
    ASSERT_TRUE(waitHeld(held));
    runTask(identity().importIdentitySeed(fixture.controlPlane(), kSeedB, kRegion));
    const QString ticket = runTask(identity().ensureTicket(fixture.controlPlane(), kRegion));
    EXPECT_EQ(ownerOf(ticket), publicKeyOf(kSeedB));
    fixture.service().releaseHeld(held);
    ASSERT_TRUE(waitUntil([&] { return old->done; }, kWait));
    EXPECT_FALSE(old->verified);
    EXPECT_EQ(identity().sessionTicket(), ticket);
}

namespace {

QCoro::Task<> ticketInto(AccountIdentity &identity, ControlPlaneApi controlPlane, std::shared_ptr<Outcome> out)
{
    out->verified = !(co_await identity.ensureTicket(controlPlane, kRegion)).isEmpty();
    out->done = true;
}

} // namespace

// The identity goes (the services end, a test ends) while its own work is
// under way: a verification someone awaits, a ticket refresh nobody waits
// for. That work ends without touching the identity again, whatever it was
// waiting for, and the next identity over the same stores is whole.
TEST_F(KeySwitchTest, WorkOfAnIdentityThatWentEndsWithoutTouchingIt)
{
    using Start = QCoro::Task<> (*)(AccountIdentity &, ControlPlaneApi, std::shared_ptr<Outcome>);
    const struct {
        const char *name;
        Start start;
    } works[] = {{"verification", &verifyInto}, {"ticket refresh", &ticketInto}};
    // When the identity goes: while the verify reply is held, a number of
    // loop turns after it was let go, or while its ticket is being stored.
    constexpr int kWhileHeld = -2;
    for (const auto &work : works) {
        for (const int turns : {kWhileHeld, 0, 1, 2, 4, kWhileStored}) {
            SCOPED_TRACE(std::string(work.name) + " " + std::to_string(turns));
            startWith(kSeedA);
            // No ticket held, so the refresh has to verify.
            runTask(CredentialStore::instance().write(AccountIdentity::kTicketKey, QString()));
            identity.restart();
            runTask(identity().loadIdentity());
            const int held = hold(kVerifyPath, "POST");
            auto out = std::make_shared<Outcome>();
            runDetached(work.start(identity(), fixture.controlPlane(), out), "TEST");
            ASSERT_TRUE(waitHeld(held));
            if (turns != kWhileHeld) {
                ASSERT_NO_FATAL_FAILURE(letVerifyGo(held, turns));
            }
            identity.restart();
            fixture.service().releaseHeld(held);
            ASSERT_TRUE(waitUntil([&] { return out->done; }, kWait));
            ASSERT_TRUE(velto::testing::waitForBackgroundWork());
            // The fresh identity knows nothing of the old one's run until it
            // loads, then it is the stored key, and it verifies.
            EXPECT_TRUE(identity().publicKeyHex().isEmpty());
            EXPECT_TRUE(runTask(identity().verifyWithServer(fixture.controlPlane(), kRegion)));
            EXPECT_EQ(identity().publicKeyHex(), publicKeyOf(kSeedA));
            EXPECT_EQ(ownerOf(identity().sessionTicket()), publicKeyOf(kSeedA));
        }
    }
}
