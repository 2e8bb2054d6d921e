#include "app/platform/credential_store.h"
#include "app/platform/log.h"
#include "app/platform/preference_store.h"
#include "support/test_environment.h"

#include <QCoroTask>
#include <gtest/gtest.h>

using namespace velto;

namespace {

class CredentialStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto::testing::ensureApp();
        CredentialStore::useMemoryForTesting(true);
        setLogSinkForTesting([this](const QString &tag, const QString &msg) { logLines << tag + QLatin1Char(' ') + msg; });
    }
    void TearDown() override
    {
        setLogSinkForTesting({});
        CredentialStore::useMemoryForTesting(true);
    }

    velto::testing::TempPreferences prefs;
    QStringList logLines;
    CredentialStore &store = CredentialStore::instance();
    const QString key = QStringLiteral("velto_session_ticket");
};

TEST_F(CredentialStoreTest, WriteGoesToTheProtectedStoreAndReadsBack)
{
    QCoro::waitFor(store.write(key, QStringLiteral("tkt-secret")));
    EXPECT_EQ(store.memoryValueForTesting(key), QStringLiteral("tkt-secret"));
    EXPECT_FALSE(PreferenceStore::instance().contains(key));
    EXPECT_EQ(QCoro::waitFor(store.read(key)), QStringLiteral("tkt-secret"));
}

TEST_F(CredentialStoreTest, ReadFallsBackToThePreferenceValueOfAnOlderInstallation)
{
    PreferenceStore::instance().setString(key, QStringLiteral("old-ticket"));
    EXPECT_EQ(QCoro::waitFor(store.read(key)), QStringLiteral("old-ticket"));
    EXPECT_EQ(QCoro::waitFor(store.read(QStringLiteral("velto_absent"))), std::nullopt);
}

TEST_F(CredentialStoreTest, ProtectedValueWinsOverThePlainOne)
{
    store.setMemoryReachableForTesting(false);
    QCoro::waitFor(store.write(key, QStringLiteral("plain")));
    store.setMemoryReachableForTesting(true);
    QCoro::waitFor(store.write(key, QStringLiteral("protected")));
    // The plain copy is dropped once the protected store holds the value.
    EXPECT_FALSE(PreferenceStore::instance().contains(key));
    EXPECT_EQ(QCoro::waitFor(store.read(key)), QStringLiteral("protected"));
}

TEST_F(CredentialStoreTest, UnreachableStoreKeepsTheValueInPreferencesAndLogsWithoutIt)
{
    store.setMemoryReachableForTesting(false);
    QCoro::waitFor(store.write(key, QStringLiteral("tkt-secret-value")));
    EXPECT_EQ(PreferenceStore::instance().getString(key), QStringLiteral("tkt-secret-value"));
    EXPECT_EQ(QCoro::waitFor(store.read(key)), QStringLiteral("tkt-secret-value"));

    ASSERT_FALSE(logLines.isEmpty());
    bool mentionsFallback = false;
    for (const auto &line : logLines) {
        EXPECT_FALSE(line.contains(QStringLiteral("tkt-secret-value"))) << line.toStdString();
        mentionsFallback |= line.contains(QStringLiteral("preference store")) && line.contains(QStringLiteral("error 7"));
    }
    EXPECT_TRUE(mentionsFallback);
}

TEST_F(CredentialStoreTest, RemoveClearsBothStores)
{
    QCoro::waitFor(store.write(key, QStringLiteral("a")));
    PreferenceStore::instance().setString(key, QStringLiteral("b"));
    QCoro::waitFor(store.remove(key));
    EXPECT_EQ(QCoro::waitFor(store.read(key)), std::nullopt);
}

} // namespace
