// Start-up with a credential store that fails (locked, refusing, or not
// answering within its limit): every stored setting loads all the same, the
// failure is recorded for the account card with a back-off retry armed, and
// a retry that succeeds once the store answers brings the account in.
#include "app/connection/home_state.h"
#include "app/control_plane/account_identity.h"
#include "app/core/routing_rule.h"
#include "app/platform/credential_store.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"
#include "support/async_test.h"
#include "support/dev_service_fixture.h"
#include "support/fake_command.h"
#include "support/home_service_fakes.h"
#include "support/run_task.h"
#include "support/test_environment.h"
#include "support/test_identity.h"

#include <QCoroTimer>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace velto;
using velto::testing::HomeServiceFakes;
using velto::testing::runTask;
using velto::testing::waitUntil;

namespace {

const QString kSeed = QStringLiteral("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");

class IdentityStartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto::testing::ensureApp();
        CredentialStore::useMemoryForTesting(true);
    }
    void TearDown() override
    {
        CredentialStore::useMemoryForTesting(true);
    }

    // A state whose identity is the real one over the in-memory store.
    std::unique_ptr<HomeState> load()
    {
        HomeStateServices services = HomeServiceFakes::wire(rec);
        AccountIdentity *real = &identity();
        services.identity = real;
        services.loadIdentity = [real] { return real->loadIdentity(); };
        services.identityUidHash = [real] { return QString(real->uidHash()); };
        auto state = std::make_unique<HomeState>(std::move(services));
        runTask(state->loadSettings());
        // The follow-ups loadSettings starts without waiting have ended.
        EXPECT_TRUE(velto::testing::waitForBackgroundWork());
        return state;
    }

    velto::testing::TempPreferences prefs;
    velto::testing::TestIdentity identity;
    std::shared_ptr<HomeServiceFakes> rec = std::make_shared<HomeServiceFakes>();
};

} // namespace

TEST_F(IdentityStartupTest, EverySettingLoadsWhateverTheStoreDoesAndTheRetryBringsTheAccountIn)
{
    // qtkeychain's codes: locked ("other error"), access refused, and our
    // own time limit for a store that does not answer.
    for (int fault : {7, 4, -1}) {
        SCOPED_TRACE(fault);
        identity.restart();
        CredentialStore::useMemoryForTesting(true);
        runTask(CredentialStore::instance().write(AccountIdentity::kSeedKey, kSeed));
        rec->calls.clear();

        auto &store = PreferenceStore::instance();
        store.setStringList(settings_key::kSelectedRegions, {QStringLiteral("JP"), QStringLiteral("US")});
        store.setString(settings_key::kRoutingMode, QStringLiteral("global"));
        store.setString(settings_key::kExitMode, QStringLiteral("residential_only"));
        RoutingRule rule;
        rule.id = QStringLiteral("r1");
        rule.ruleType = QStringLiteral("domain");
        rule.domains = {QStringLiteral("a.example")};
        Json rules = Json::array({routingRuleToJson(rule)});
        store.setString(settings_key::kAppRules, QString::fromStdString(rules.dump()));

        CredentialStore::instance().setMemoryErrorForTesting(fault);
        QSignalSpy statusChanged(&identity().loadStatus(), &IdentityLoadStatus::changed);
        auto state = load();

        EXPECT_EQ(state->selectedRegions, (QStringList{QStringLiteral("JP"), QStringLiteral("US")}));
        EXPECT_EQ(state->routingMode, QStringLiteral("global"));
        EXPECT_EQ(state->exitMode, QStringLiteral("residential_only"));
        ASSERT_EQ(state->appRules.size(), 1u);
        EXPECT_EQ(state->appRules[0].id, QStringLiteral("r1"));
        EXPECT_TRUE(state->uidHash.isEmpty());
        // No verification of an identity that is not there; the rest of the
        // start-up follow-ups ran.
        EXPECT_FALSE(rec->calls.contains(QStringLiteral("verify:JP")));
        EXPECT_TRUE(rec->calls.contains(QStringLiteral("fetchRoutingPresets")));

        // Shown on the account card, retried after a back-off.
        EXPECT_TRUE(identity().loadStatus().failed());
        EXPECT_GE(statusChanged.count(), 1);
        EXPECT_TRUE(identity().loadStatus().retryPending());
        // Another failed try (the card's tap, a connect) waits longer next.
        EXPECT_THROW(runTask(identity().loadIdentity()), std::exception);
        EXPECT_TRUE(identity().loadStatus().failed());

        // The store answers again; a retry loads the account and the state
        // takes it up, verifying it for the selected region.
        CredentialStore::instance().setMemoryErrorForTesting(0);
        runTask(identity().loadIdentity());
        EXPECT_FALSE(identity().loadStatus().failed());
        EXPECT_FALSE(identity().loadStatus().retryPending());
        ASSERT_TRUE(waitUntil([&] { return rec->calls.contains(QStringLiteral("verify:JP")); }));
        EXPECT_EQ(state->uidHash, identity().uidHash());
        EXPECT_EQ(identity().seedHex(), kSeed);
        // The seed stored is untouched: no new identity replaced the one
        // the store could not hand out.
        EXPECT_EQ(CredentialStore::instance().memoryValueForTesting(AccountIdentity::kSeedKey), kSeed);
    }
}

TEST_F(IdentityStartupTest, TheBackOffGrowsToItsLongestAndStartsAgainAfterASuccess)
{
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    IdentityLoadStatus &status = identity().loadStatus();
    CredentialStore::instance().setMemoryErrorForTesting(7);
    EXPECT_THROW(runTask(identity().loadIdentity()), std::exception);
    QList<milliseconds> armed{status.armedDelay()};
    for (int i = 0; i < 7; ++i) {
        // As when the armed retry comes: it fails again and arms the next.
        status.retryNow();
        ASSERT_TRUE(waitUntil([&] { return status.retryPending(); }));
        armed << status.armedDelay();
    }
    const QList<milliseconds> expected{seconds(5),   seconds(10),  seconds(20),  seconds(40),
                                       seconds(80),  seconds(160), seconds(300), seconds(300)};
    EXPECT_EQ(armed, expected);

    CredentialStore::instance().setMemoryErrorForTesting(0);
    status.retryNow();
    ASSERT_TRUE(waitUntil([&] { return !status.failed(); }));
    EXPECT_FALSE(status.retryPending());
    CredentialStore::instance().setMemoryErrorForTesting(7);
    identity.restart();
    EXPECT_THROW(runTask(identity().loadIdentity()), std::exception);
    EXPECT_EQ(status.armedDelay(), milliseconds(IdentityLoadStatus::kFirstRetry));
}

// A keychain whose prompt is left open: the settings are in effect long
// before the identity's load gives up.
TEST_F(IdentityStartupTest, TheSettingsNeverWaitForAKeychainThatDoesNotAnswer)
{
    PreferenceStore::instance().setString(settings_key::kRoutingMode, QStringLiteral("direct"));
    auto identityEnded = std::make_shared<bool>(false);
    HomeStateServices services = HomeServiceFakes::wire(rec);
    services.loadIdentity = [identityEnded]() -> QCoro::Task<> {
        co_await QCoro::sleepFor(std::chrono::milliseconds(400));
        *identityEnded = true;
        throw VeltoError(QStringLiteral("The credential store could not be read (error -1)"));
    };
    auto state = std::make_unique<HomeState>(std::move(services));
    auto loaded = std::make_shared<bool>(false);
    auto run = [](HomeState *s, std::shared_ptr<bool> done) -> QCoro::Task<> {
        co_await s->loadSettings();
        *done = true;
    }(state.get(), loaded);
    ASSERT_TRUE(waitUntil([&] { return state->routingMode == QStringLiteral("direct"); }));
    EXPECT_FALSE(*identityEnded);
    ASSERT_TRUE(waitUntil([&] { return *loaded; }));
    EXPECT_TRUE(state->uidHash.isEmpty());
}

// After an import the state names the new account at once (its heartbeats
// carry the uid hash), not only after the next start.
TEST_F(IdentityStartupTest, AnImportedKeyNamesTheAccountAtOnce)
{
    velto::testing::DevServiceFixture service;
    velto::testing::FakeCommand fakes;
    fakes.install(QStringLiteral("ioreg"), QByteArray(), 1);
    auto state = load();
    ASSERT_FALSE(state->uidHash.isEmpty());
    EXPECT_EQ(state->uidHash, identity().uidHash());
    const QString before = state->uidHash;
    runTask(identity().importIdentitySeed(service.controlPlane(), kSeed, QStringLiteral("HK")));
    EXPECT_NE(identity().uidHash(), before);
    EXPECT_EQ(state->uidHash, identity().uidHash());
    EXPECT_TRUE(velto::testing::waitForBackgroundWork());
}
