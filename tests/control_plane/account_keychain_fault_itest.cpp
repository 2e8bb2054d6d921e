// Importing a seed while the credential store fails (refuses, is locked, or
// does not answer in time) at one write of the import, then starting again
// with a store that works: the key in use is the imported one, its ticket is
// its own or none, and the imported seed is in the credential store, not
// left behind as a plain copy.
#include "app/control_plane/account_identity.h"
#include "app/platform/credential_store.h"
#include "app/platform/preference_store.h"
#include "support/dev_service_fixture.h"
#include "support/fake_command.h"
#include "support/test_environment.h"
#include "support/test_identity.h"
#include "tools/dev_service/identity_api.h"

#include <gtest/gtest.h>

using namespace velto;
using velto::dev::IdentityApiState;
using velto::testing::runTask;

namespace {

const QString kRegion = QStringLiteral("HK");
const QString kSeedA = QString(64, QLatin1Char('a'));
const QString kSeedB = QStringLiteral("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");

QString publicKeyOf(const QString &seedHex)
{
    return AccountIdentity::bytesToHex(AccountIdentity::publicKeyFromSeed(AccountIdentity::parseSeedHex(seedHex)));
}

// The credential-store writes an import makes, in their order. The public
// key and uid hash go to the preference store between the seed and the new
// ticket.
enum class ImportWrite { OldTicketCleared, Seed, NewTicket, Every };

// qtkeychain's codes as the store answers them: access refused, locked
// ("other error"), and our own time limit.
struct Fault {
    const char *name;
    int code;
};
constexpr Fault kFaults[] = {{"refused", 4}, {"locked", 7}, {"timed out", -1}};

struct Row {
    const char *name;
    ImportWrite at;
};
constexpr Row kRows[] = {
    {"old ticket cleared", ImportWrite::OldTicketCleared},
    {"seed", ImportWrite::Seed},
    {"new ticket", ImportWrite::NewTicket},
    {"every write", ImportWrite::Every},
};

class KeychainFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CredentialStore::useMemoryForTesting(true);
        fakes.install(QStringLiteral("ioreg"), QByteArray(), 1);
    }
    void TearDown() override
    {
        CredentialStore::useMemoryForTesting(true);
        EXPECT_TRUE(velto::testing::waitForBackgroundWork());
    }

    velto::testing::TestIdentity identity;
    IdentityApiState &accounts() { return fixture.service().extension<IdentityApiState>(); }
    QString ownerOf(const QString &ticket)
    {
        auto it = accounts().tickets.find(ticket);
        return it == accounts().tickets.end() ? QString() : it->second.publicKeyHex;
    }

    // A fresh installation whose key A is verified, its ticket stored.
    void startWithA()
    {
        CredentialStore::useMemoryForTesting(true);
        for (const QString &key : {AccountIdentity::kSeedKey, AccountIdentity::kTicketKey, AccountIdentity::kPublicKeyKey,
                                   AccountIdentity::kUidHashKey, AccountIdentity::kTicketPublicKeyKey,
                                   AccountIdentity::kTicketExpiryKey})
            PreferenceStore::instance().remove(key);
        identity.restart();
        runTask(CredentialStore::instance().write(AccountIdentity::kSeedKey, kSeedA));
        ASSERT_TRUE(runTask(identity().verifyWithServer(fixture.controlPlane(), kRegion)));
        ASSERT_EQ(ownerOf(identity().sessionTicket()), publicKeyOf(kSeedA));
    }

    // Fails the chosen credential-store write(s) of the import with `code`.
    void failAt(ImportWrite at, int code)
    {
        auto ticketWrites = std::make_shared<int>(0);
        CredentialStore::instance().setMemoryFaultHookForTesting(
            [at, code, ticketWrites](char operation, const QString &key) {
                if (operation != 'w')
                    return 0;
                if (at == ImportWrite::Every)
                    return code;
                if (key == AccountIdentity::kSeedKey)
                    return at == ImportWrite::Seed ? code : 0;
                if (key != AccountIdentity::kTicketKey)
                    return 0;
                const int nth = ++*ticketWrites;
                if (nth == 1)
                    return at == ImportWrite::OldTicketCleared ? code : 0;
                return at == ImportWrite::NewTicket ? code : 0;
            });
    }

    velto::testing::TempPreferences prefs;
    velto::testing::DevServiceFixture fixture;
    velto::testing::FakeCommand fakes;
};

} // namespace

TEST_F(KeychainFaultTest, AnImportIsNeverUndoneByAFailingStore)
{
    const QString keyB = publicKeyOf(kSeedB);
    for (const Row &row : kRows) {
        for (const Fault &fault : kFaults) {
            SCOPED_TRACE(std::string(row.name) + " " + fault.name);
            startWithA();
            failAt(row.at, fault.code);

            runTask(identity().importIdentitySeed(fixture.controlPlane(), kSeedB, kRegion));
            EXPECT_EQ(identity().publicKeyHex(), keyB);
            EXPECT_TRUE(identity().verified());
            EXPECT_EQ(ownerOf(identity().sessionTicket()), keyB);

            // Started again with a store that works.
            CredentialStore::instance().setMemoryFaultHookForTesting({});
            identity.restart();
            runTask(identity().loadIdentity());
            EXPECT_EQ(identity().publicKeyHex(), keyB);
            EXPECT_EQ(identity().seedHex(), kSeedB);
            EXPECT_EQ(PreferenceStore::instance().getString(AccountIdentity::kPublicKeyKey), keyB);
            const QString ticket = identity().sessionTicket();
            if (!ticket.isEmpty()) {
                EXPECT_EQ(ownerOf(ticket), keyB);
            }
            // The imported seed moved into the credential store; no plain
            // copy of a credential is left behind.
            EXPECT_EQ(CredentialStore::instance().memoryValueForTesting(AccountIdentity::kSeedKey), kSeedB);
            EXPECT_FALSE(PreferenceStore::instance().contains(AccountIdentity::kSeedKey));
            EXPECT_FALSE(PreferenceStore::instance().contains(AccountIdentity::kTicketKey));
            const QString storedTicket =
                CredentialStore::instance().memoryValueForTesting(AccountIdentity::kTicketKey).value_or(QString());
            if (!storedTicket.isEmpty()) {
                EXPECT_EQ(ownerOf(storedTicket), keyB);
            }

            // And the next start finds the same again.
            identity.restart();
            runTask(identity().loadIdentity());
            EXPECT_EQ(identity().publicKeyHex(), keyB);
            EXPECT_EQ(identity().sessionTicket(), ticket);
        }
    }
}

// Found on installations that met the fault before the plain copy counted as
// the newest: the imported seed is there only as a plain copy, the old seed
// and ticket in the credential store, the public key rewritten to the old
// key. The next start takes the imported key and drops the old ticket.
TEST_F(KeychainFaultTest, AnImportLeftAsAPlainCopyIsRecovered)
{
    startWithA();
    const QString ticketA = identity().sessionTicket();
    PreferenceStore::instance().setString(AccountIdentity::kSeedKey, kSeedB);
    identity.restart();
    runTask(identity().loadIdentity());
    EXPECT_EQ(identity().publicKeyHex(), publicKeyOf(kSeedB));
    EXPECT_EQ(identity().sessionTicket(), QString());
    EXPECT_EQ(CredentialStore::instance().memoryValueForTesting(AccountIdentity::kSeedKey), kSeedB);
    EXPECT_NE(CredentialStore::instance().memoryValueForTesting(AccountIdentity::kTicketKey), ticketA);
}
