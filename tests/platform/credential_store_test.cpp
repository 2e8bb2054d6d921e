/*
 * Exercises CredentialStore against an in-memory protected store, with the preference store as its
 * fallback. The tests inject errors or hooks into the memory store, run write, read, remove,
 * keepAside or claim to completion, then look into both stores to see where the value ended up. A
 * plain copy in preferences wins over a protected entry, a failed read throws unless the error
 * says there is no backend, and the values checked for must not reach the log. The store is a
 * process-wide instance, so injected errors and hooks outlive the call that set them and have to
 * be cleared before a later step relies on a working store.
 */
#include "app/platform/credential_store.h"
#include "app/platform/log.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"
#include "support/async_test.h"
#include "support/test_environment.h"

#include <QCoroTask>
#include <gtest/gtest.h>

using namespace velto;
using velto::testing::runTask;

namespace {

class CredentialStoreTest : public ::testing::Test {
protected:
    // Runs after the members are built, so the temporary preferences and the store reference exist
    // before the memory store is switched on and the log is captured.
    void SetUp() override
    {
        velto::testing::ensureApp();
        CredentialStore::useMemoryForTesting(true);
        // The sink holds a pointer to this fixture and appends to logLines, so it must not outlive
        // the test.
        setLogSinkForTesting([this](const QString &tag, const QString &msg) { logLines << tag + QLatin1Char(' ') + msg; });
    }
    void TearDown() override
    {
        // Dropped first, because the sink writes into logLines, which is destroyed with the
        // fixture right after this.
        setLogSinkForTesting({});
        // Some tests end with an injected error still set on the shared store, and this is the one
        // fixture step after the test body that puts the memory store back.
        CredentialStore::useMemoryForTesting(true);
    }

    // Declared first, so it is built before the other members and destroyed after them.
    velto::testing::TempPreferences prefs;
    QStringList logLines;
    // A reference to the one instance of the process, not a store of its own.
    CredentialStore &store = CredentialStore::instance();
    const QString key = QStringLiteral("velto_session_ticket");
};

// Looks into both stores as well as reading back: a read alone would also succeed from a plain
// copy in preferences and would not show where the write went.
TEST_F(CredentialStoreTest, WriteGoesToTheProtectedStoreAndReadsBack)
{
    QCoro::waitFor(store.write(key, QStringLiteral("tkt-secret")));
    EXPECT_EQ(store.memoryValueForTesting(key), QStringLiteral("tkt-secret"));
    EXPECT_FALSE(PreferenceStore::instance().contains(key));
    EXPECT_EQ(QCoro::waitFor(store.read(key)), QStringLiteral("tkt-secret"));
}

TEST_F(CredentialStoreTest, ReadFallsBackToThePreferenceValueOfAnOlderInstallation)
{
    // Put there directly, past CredentialStore, so that the protected store has no entry for the
    // key and the read has to fall back.
    PreferenceStore::instance().setString(key, QStringLiteral("old-ticket"));
    EXPECT_EQ(QCoro::waitFor(store.read(key)), QStringLiteral("old-ticket"));
    // A key found in neither store gives no value at all, which is different from an empty string.
    EXPECT_EQ(QCoro::waitFor(store.read(QStringLiteral("velto_absent"))), std::nullopt);
}

TEST_F(CredentialStoreTest, ProtectedValueWinsOverThePlainOne)
{
    // With the protected store out of reach the first write lands in preferences; the second, made
    // once it is back, has to replace that copy.
    store.setMemoryReachableForTesting(false);
    QCoro::waitFor(store.write(key, QStringLiteral("plain")));
    store.setMemoryReachableForTesting(true);
    QCoro::waitFor(store.write(key, QStringLiteral("protected")));
    // The plain copy is dropped once the protected store holds the value.
    EXPECT_FALSE(PreferenceStore::instance().contains(key));
    // Since a plain copy would win a read, this answer also depends on the copy having been
    // removed.
    EXPECT_EQ(QCoro::waitFor(store.read(key)), QStringLiteral("protected"));
}

// A write the protected store could not take leaves the older protected
// entry behind; the plain copy it wrote instead is the newer value and is
// the one read, also once the store works again, until a write there
// succeeds.
TEST_F(CredentialStoreTest, APlainCopyWrittenWhileTheStoreFailedBeatsTheOlderProtectedEntry)
{
    QCoro::waitFor(store.write(key, QStringLiteral("older")));
    // The outcome must not depend on which error the write met. Every round starts with "older" in
    // the protected store and no plain copy.
    for (int error : {7, 4, -1}) {
        // Fails writes and lets the other operations through, so the older protected entry stays
        // readable and really competes with the plain copy.
        store.setMemoryFaultHookForTesting([error](char operation, const QString &) {
            return operation == 'w' ? error : 0;
        });
        QCoro::waitFor(store.write(key, QStringLiteral("newer")));
        // Cleared before reading, to show that the plain copy wins even when the protected store
        // answers normally.
        store.setMemoryFaultHookForTesting({});
        EXPECT_EQ(store.memoryValueForTesting(key), QStringLiteral("older")) << "error " << error;
        // readEntry is used instead of read because it also tells which of the two stores the
        // value came from.
        const auto entry = QCoro::waitFor(store.readEntry(key));
        EXPECT_EQ(entry.value, QStringLiteral("newer")) << "error " << error;
        EXPECT_TRUE(entry.fromPreferences) << "error " << error;
        // Moved into the protected store, it is read from there.
        QCoro::waitFor(store.write(key, *entry.value));
        EXPECT_FALSE(PreferenceStore::instance().contains(key));
        EXPECT_EQ(QCoro::waitFor(store.read(key)), QStringLiteral("newer")) << "error " << error;
        // Puts "older" back for the next round, whose first check would otherwise find "newer" in
        // the protected store.
        QCoro::waitFor(store.write(key, QStringLiteral("older")));
    }
}

// The fallback has to be noted in the log with its error code, yet no line may hold the value
// itself.
TEST_F(CredentialStoreTest, UnreachableStoreKeepsTheValueInPreferencesAndLogsWithoutIt)
{
    store.setMemoryReachableForTesting(false);
    QCoro::waitFor(store.write(key, QStringLiteral("tkt-secret-value")));
    EXPECT_EQ(PreferenceStore::instance().getString(key), QStringLiteral("tkt-secret-value"));
    EXPECT_EQ(QCoro::waitFor(store.read(key)), QStringLiteral("tkt-secret-value"));

    // With no lines at all, the loop below would check nothing.
    ASSERT_FALSE(logLines.isEmpty());
    bool mentionsFallback = false;
    for (const auto &line : logLines) {
        EXPECT_FALSE(line.contains(QStringLiteral("tkt-secret-value"))) << line.toStdString();
        // Both phrases must occur in the same line; two unrelated lines with one phrase each do
        // not count.
        mentionsFallback |= line.contains(QStringLiteral("preference store")) && line.contains(QStringLiteral("error 7"));
    }
    EXPECT_TRUE(mentionsFallback);
}

// qtkeychain's codes: 5 no backend at all, 4/3 access refused or denied by
// the user, 7 anything else (locked, no answer), -1 our own time limit.
TEST_F(CredentialStoreTest, AReadThatFailsIsAFailureNotAnAbsentValue)
{
    QCoro::waitFor(store.write(key, QStringLiteral("stored")));
    for (int error : {7, 4, 3, -1}) {
        store.setMemoryErrorForTesting(error);
        EXPECT_THROW(velto::testing::runTask(store.read(key)), VeltoError) << "error " << error;
        // Also when nothing is stored: the store cannot tell.
        EXPECT_THROW(velto::testing::runTask(store.read(QStringLiteral("velto_absent"))), VeltoError)
            << "error " << error;
    }
    // With the error gone the stored value is still there, so the failed reads have neither
    // removed nor changed it.
    store.setMemoryErrorForTesting(0);
    EXPECT_EQ(QCoro::waitFor(store.read(key)), QStringLiteral("stored"));
}

// Covers a protected store that works and is empty (0), one without a backend (5) and one that
// fails (7). Without a plain copy the last would make the read throw; with one, the error does not
// reach the caller.
TEST_F(CredentialStoreTest, APlainCopyIsReadWhateverTheProtectedStoreAnswers)
{
    PreferenceStore::instance().setString(key, QStringLiteral("plain"));
    for (int error : {0, 5, 7}) {
        store.setMemoryErrorForTesting(error);
        const auto entry = QCoro::waitFor(store.readEntry(key));
        EXPECT_EQ(entry.value, QStringLiteral("plain")) << "error " << error;
        EXPECT_TRUE(entry.fromPreferences) << "error " << error;
    }
}

TEST_F(CredentialStoreTest, NoBackendAtAllReadsAsNothingStored)
{
    // What qtkeychain answers on a session without any credential store.
    const std::pair<int, const char *> cases[] = {
        {5, ""},
        {7, "Cannot autolaunch D-Bus without X11 $DISPLAY"},
        {7, "The name org.freedesktop.secrets was not provided by any .service files"},
    };
    for (const auto &[error, text] : cases) {
        store.setMemoryErrorForTesting(error, QString::fromUtf8(text));
        EXPECT_EQ(QCoro::waitFor(store.read(key)), std::nullopt) << error << " " << text;
        // The value then lives in the preference store, and reads back from it.
        QCoro::waitFor(store.write(key, QStringLiteral("kept")));
        EXPECT_EQ(QCoro::waitFor(store.read(key)), QStringLiteral("kept")) << error << " " << text;
        // Removes the plain copy, which would otherwise be found by the next row's first read,
        // where nothing is expected. Removing has to work under the injected error too.
        QCoro::waitFor(store.remove(key));
    }
    // A store that is there but does not answer is not "nothing stored".
    store.setMemoryErrorForTesting(7, QStringLiteral("Prompt dismissed"));
    // The same code 7 as in the table but with another text, so here the read must throw.
    EXPECT_THROW(velto::testing::runTask(store.read(key)), VeltoError);
}

TEST_F(CredentialStoreTest, AValueKeptAsideIsKeptOnceUnderAKeyOfItsOwnAndNeverLogged)
{
    // The index is a list in the preference store naming the keys under which values were set
    // aside for this key.
    const QString index = CredentialStore::asideIndexKey(key);
    const QString first = QStringLiteral("Zmlyc3Qtc2VjcmV0LXZhbHVl");
    const QString second = QStringLiteral("0xsecond-secret-value");
    const QString firstKey = runTask(store.keepAside(key, first));
    // The aside key is computed from the key and the value, which is how a second call with the
    // same value finds the same place.
    EXPECT_EQ(firstKey, CredentialStore::asideKey(key, first));
    EXPECT_NE(firstKey, key);
    EXPECT_EQ(store.memoryValueForTesting(firstKey), first);
    // Kept twice, kept once.
    EXPECT_EQ(runTask(store.keepAside(key, first)), firstKey);
    // Two calls with the same value leave one index entry, not two.
    EXPECT_EQ(PreferenceStore::instance().getStringList(index), QStringList{firstKey});

    // The protected store refusing the write: kept in the preference store,
    // as the credential itself would be.
    store.setMemoryFaultHookForTesting([](char operation, const QString &) { return operation == 'w' ? 7 : 0; });
    // The write to the protected store fails with 7, so the value goes to preferences, while its
    // key still joins the index behind the first one.
    const QString secondKey = runTask(store.keepAside(key, second));
    store.setMemoryFaultHookForTesting({});
    EXPECT_NE(secondKey, firstKey);
    EXPECT_EQ(store.memoryValueForTesting(secondKey), std::nullopt);
    EXPECT_EQ(PreferenceStore::instance().getString(secondKey), second);
    EXPECT_EQ(PreferenceStore::instance().getStringList(index), (QStringList{firstKey, secondKey}));
    EXPECT_FALSE(store.memoryValueForTesting(key).has_value()) << "the key itself is left alone";

    // Covers the lines of the refused write too, where the fallback is the likeliest place to log
    // something.
    for (const QString &line : logLines) {
        EXPECT_FALSE(line.contains(first)) << line.toStdString();
        EXPECT_FALSE(line.contains(second)) << line.toStdString();
    }
}

namespace {

// When another copy of the application, sharing the credential store, stores
// its own value while this one claims the key.
enum class OtherCopy { Never, BeforeTheClaimReads, OverTheFreshValue };

} // namespace

// A claim answers the usable value already stored, or writes the fresh one and reads back what the
// store then holds. The table places another copy's write at different moments and checks the
// answer, the adopted flag, the number of writes and the final content.
TEST_F(CredentialStoreTest, AClaimWritesOnlyWhereNoUsableValueIsStoredAndTakesAnotherCopysValue)
{
    // What counts as usable is the caller's decision; here it is the prefix, so "junk" may be
    // replaced and "ok-stored" may not.
    const auto usable = [](const QString &value) { return value.startsWith(QStringLiteral("ok-")); };
    const QString fresh = QStringLiteral("ok-fresh");
    const QString theirs = QStringLiteral("ok-theirs");
    struct Row {
        const char *name;
        std::optional<QString> storedBefore;
        OtherCopy other;
        QString value;    // what the claim answers and the store holds after it
        bool adopted;
        bool freshWritten;
    };
    const Row rows[] = {
        {"nothing stored", std::nullopt, OtherCopy::Never, fresh, false, true},
        {"an unusable value stored", QStringLiteral("junk"), OtherCopy::Never, fresh, false, true},
        {"another copy stored first", std::nullopt, OtherCopy::BeforeTheClaimReads, theirs, true, false},
        {"another copy stored first over junk", QStringLiteral("junk"), OtherCopy::BeforeTheClaimReads, theirs, true,
         false},
        {"another copy wrote over the fresh value", std::nullopt, OtherCopy::OverTheFreshValue, theirs, true, true},
        {"a usable value stored", QStringLiteral("ok-stored"), OtherCopy::Never, QStringLiteral("ok-stored"), true,
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Empties the memory store between rows; the row that expects its fresh value to be
        // written would otherwise find the value of the row before it and adopt that.
        CredentialStore::useMemoryForTesting(true);
        if (row.storedBefore)
            store.setMemoryValueForTesting(key, *row.storedBefore);
        // The counters are shared with the hook, which holds its own references to them, and are
        // read here after the claim.
        auto reads = std::make_shared<int>(0);
        auto freshWrites = std::make_shared<int>(0);
        // Plays the other copy from inside the store's own operations, so its write falls at an
        // exact point of the claim without threads or timing.
        store.setMemoryFaultHookForTesting([&, reads, freshWrites, other = row.other](char operation, const QString &k) {
            // Setting a replaced value aside uses another key, and those operations must not be
            // counted as writes of the claimed key.
            if (k != key)
                return 0;
            if (operation == 'w') {
                ++*freshWrites;
            } else if (operation == 'r') {
                ++*reads;
                // The count is raised before the test, so 1 means the first read of this row: the
                // claim already sees the other copy's value and has no reason to write.
                if (other == OtherCopy::BeforeTheClaimReads && *reads == 1)
                    store.setMemoryValueForTesting(key, theirs);
                // True from the first read after the fresh write, so the claim notices the other
                // value only by reading back. For that row it ends with one write, "ok-theirs" as
                // value and adopted set.
                if (other == OtherCopy::OverTheFreshValue && *freshWrites == 1)
                    store.setMemoryValueForTesting(key, theirs);
            }
            return 0;
        });
        const CredentialStore::Claim claim = runTask(store.claim(key, fresh, usable));
        store.setMemoryFaultHookForTesting({});
        EXPECT_EQ(claim.value, row.value);
        EXPECT_EQ(claim.adopted, row.adopted);
        EXPECT_EQ(*freshWrites, row.freshWritten ? 1 : 0);
        EXPECT_EQ(store.memoryValueForTesting(key), row.value);
        // What the claim replaced is kept aside.
        if (row.storedBefore && !usable(*row.storedBefore) && row.freshWritten) {
            EXPECT_EQ(store.memoryValueForTesting(CredentialStore::asideKey(key, *row.storedBefore)), *row.storedBefore);
        }
        // Claimed again (the next start): the same value, nothing written.
        *freshWrites = 0;
        // Offers a different usable value, so a claim that wrote again would answer "ok-other"
        // instead of the row's value.
        const CredentialStore::Claim again = runTask(store.claim(key, QStringLiteral("ok-other"), usable));
        EXPECT_EQ(again.value, row.value);
        EXPECT_TRUE(again.adopted);
    }
}

TEST_F(CredentialStoreTest, AClaimOverAStoreThatCannotBeReadWritesNothing)
{
    store.setMemoryValueForTesting(key, QStringLiteral("unseen"));
    for (int error : {7, 4, -1}) {
        store.setMemoryErrorForTesting(error);
        // The predicate rejects everything, so a claim that took the failed read for an absent or
        // unusable value would go on to write "fresh".
        EXPECT_THROW(runTask(store.claim(key, QStringLiteral("fresh"), [](const QString &) { return false; })), VeltoError)
            << "error " << error;
        store.setMemoryErrorForTesting(0);
        EXPECT_EQ(store.memoryValueForTesting(key), QStringLiteral("unseen")) << "error " << error;
        // The preference store is checked as well, because a write that the protected store
        // refuses would end up there.
        EXPECT_FALSE(PreferenceStore::instance().contains(key)) << "error " << error;
    }
}

TEST_F(CredentialStoreTest, RemoveClearsBothStores)
{
    QCoro::waitFor(store.write(key, QStringLiteral("a")));
    // Set directly after the write, so that both stores hold a value. Read consults both, so an
    // empty answer below means that neither kept one.
    PreferenceStore::instance().setString(key, QStringLiteral("b"));
    QCoro::waitFor(store.remove(key));
    EXPECT_EQ(QCoro::waitFor(store.read(key)), std::nullopt);
}

} // namespace
