// The preference store when the system fails rather than dies: a disk that
// fills at a write, at the final part of a file, at the sync or at the close,
// and stored files that cannot be read (refused, too many files open, a read
// error, a folder, a FIFO, links). What was stored is never lost and a
// failure is never taken for success or for "nothing stored".

#include "app/platform/credential_store.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"
#include "support/disk_fault.h"
#include "support/run_task.h"
#include "support/test_environment.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

VELTO_PRELOAD_DISK_FAULT

using namespace velto;
using velto::testing::DiskFault;

namespace {

const QString kSubsKey = QStringLiteral("velto_custom_subscriptions_v1");

QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// How a full disk shows: the fault library's rule for the written file.
struct FullDisk {
    const char *name;
    const char *at;
};

const std::vector<FullDisk> kFullDisks = {
    {"at the first write", "write"},
    {"at the final part of the file", "write-after:16"},
    {"at the sync", "fsync"},
    {"at the close", "close"},
};

// Files written next to a target and never renamed over it: none stays.
QStringList leftOvers(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral(".*.new-*")}, QDir::Files | QDir::Hidden);
}

class PreferenceStoreFaultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(DiskFault::available()) << "the disk fault library is not preloaded";
        ASSERT_TRUE(m_dir.isValid());
    }

    QString path() const { return m_dir.filePath(QStringLiteral("prefs.json")); }

    QTemporaryDir m_dir;
};

} // namespace

TEST_F(PreferenceStoreFaultsTest, AFullDiskFailsTheSetAndLeavesThePreferenceFileWhole)
{
    const QString bigger(4096, QLatin1Char('n'));
    for (const FullDisk &disk : kFullDisks) {
        SCOPED_TRACE(disk.name);
        QFile::remove(path());
        PreferenceStore store(path());
        store.setString(QStringLiteral("velto_a"), QStringLiteral("old"));
        const QByteArray before = readFile(path());
        {
            DiskFault full(QStringLiteral("*prefs.json*"), QString::fromLatin1(disk.at));
            try {
                store.setString(QStringLiteral("velto_a"), bigger);
                ADD_FAILURE() << "a set on a full disk succeeded";
            } catch (const VeltoError &e) {
                EXPECT_TRUE(e.message().contains(systemText(ENOSPC))) << e.message().toStdString();
            }
        }
        EXPECT_EQ(store.getString(QStringLiteral("velto_a")), QStringLiteral("old"));
        EXPECT_EQ(readFile(path()), before);
        EXPECT_TRUE(leftOvers(m_dir.path()).isEmpty()) << leftOvers(m_dir.path()).join(u' ').toStdString();
        // The next start reads what was stored.
        EXPECT_EQ(PreferenceStore(path()).getString(QStringLiteral("velto_a")), QStringLiteral("old"));
        store.setString(QStringLiteral("velto_a"), bigger);
        EXPECT_EQ(PreferenceStore(path()).getString(QStringLiteral("velto_a")), bigger);
    }
}

TEST_F(PreferenceStoreFaultsTest, AFullDiskFailsAValueFileWriteAndLeavesTheOldValue)
{
    const QByteArray old = "[\"old\"]";
    const QByteArray bigger(64 * 1024, 'x');
    for (const FullDisk &disk : kFullDisks) {
        SCOPED_TRACE(disk.name);
        PreferenceStore store(path());
        store.setLarge(kSubsKey, old);
        store.flush();
        QFuture<QString> written;
        {
            DiskFault full(QStringLiteral("*velto_custom_subscriptions_v1*"), QString::fromLatin1(disk.at));
            written = store.setLarge(kSubsKey, bigger);
            written.waitForFinished();
        }
        EXPECT_EQ(written.result(), systemText(ENOSPC));
        EXPECT_EQ(store.failedWrites().value(kSubsKey), systemText(ENOSPC));
        EXPECT_EQ(store.getLarge(kSubsKey), bigger) << "the value set stays readable";
        EXPECT_EQ(readFile(store.largeValuePath(kSubsKey)), old);
        EXPECT_TRUE(leftOvers(QFileInfo(store.largeValuePath(kSubsKey)).absolutePath()).isEmpty());
        EXPECT_EQ(PreferenceStore(path()).getLarge(kSubsKey), old);
        // Written once more (as quitting does, once the writer is idle), with
        // room again.
        store.flush();
        EXPECT_EQ(store.retryFailedWrites(), 1);
        store.flush();
        EXPECT_TRUE(store.failedWrites().isEmpty());
        EXPECT_EQ(readFile(store.largeValuePath(kSubsKey)), bigger);
    }
}

// The credentials land in the preference file whenever the protected store
// cannot be reached: a full disk there fails the write to its caller and the
// credential stored before stays.
TEST_F(PreferenceStoreFaultsTest, AFullDiskFailsTheCredentialFallbackAndKeepsTheOldCredential)
{
    velto::testing::ensureApp();
    velto::testing::TempPreferences prefs;
    CredentialStore::useMemoryForTesting(true);
    CredentialStore &credentials = CredentialStore::instance();
    credentials.setMemoryReachableForTesting(false);
    const QString key = QStringLiteral("velto_session_ticket");
    velto::testing::runTask(credentials.write(key, QStringLiteral("ticket-old")));
    for (const FullDisk &disk : kFullDisks) {
        SCOPED_TRACE(disk.name);
        {
            DiskFault full(QStringLiteral("*") + QFileInfo(prefs.filePath()).fileName() + QStringLiteral("*"),
                           QString::fromLatin1(disk.at));
            EXPECT_THROW(velto::testing::runTask(credentials.write(key, QStringLiteral("ticket-new"))), VeltoError);
        }
        EXPECT_EQ(velto::testing::runTask(credentials.read(key)), QStringLiteral("ticket-old"));
        EXPECT_EQ(PreferenceStore(prefs.filePath()).getString(key), QStringLiteral("ticket-old"));
    }
    CredentialStore::useMemoryForTesting(true);
}

namespace {

// A preference file that cannot be read, made so and put right again.
struct Unreadable {
    const char *name;
    // Makes the file at `path` unreadable; `outside` is a folder of another
    // owner's files.
    std::function<void(const QString &path, const QString &outside)> make;
    // What the failure says.
    QString says;
    // Undoes it, leaving the original file in place.
    std::function<void(const QString &path, const QString &outside)> fix;
};

std::unique_ptr<DiskFault> g_fault;

void moveAway(const QString &path)
{
    ASSERT_TRUE(QFile::rename(path, path + QStringLiteral(".kept")));
}

void moveBack(const QString &path)
{
    ASSERT_TRUE(QFile::rename(path + QStringLiteral(".kept"), path));
}

std::vector<Unreadable> unreadableRows()
{
    const auto fault = [](const char *at, int error) {
        return [at, error](const QString &path, const QString &) {
            g_fault = std::make_unique<DiskFault>(path, QString::fromLatin1(at), error);
        };
    };
    const auto endFault = [](const QString &, const QString &) { g_fault.reset(); };
    return {
        {"open refused", fault("open", EACCES), systemText(EACCES), endFault},
        {"too many files open", fault("open", EMFILE), systemText(EMFILE), endFault},
        {"a read error", fault("read", EIO), systemText(EIO), endFault},
        {"a folder",
         [](const QString &path, const QString &) {
             moveAway(path);
             ASSERT_TRUE(QDir().mkdir(path));
         },
         QStringLiteral("is a folder"),
         [](const QString &path, const QString &) {
             ASSERT_TRUE(QDir().rmdir(path));
             moveBack(path);
         }},
        {"a FIFO",
         [](const QString &path, const QString &) {
             moveAway(path);
             ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
         },
         QStringLiteral("is not a regular file"),
         [](const QString &path, const QString &) {
             ASSERT_TRUE(QFile::remove(path));
             moveBack(path);
         }},
        {"a link to a file outside",
         [](const QString &path, const QString &outside) {
             moveAway(path);
             writeFile(outside + QStringLiteral("/theirs.json"), "{\"velto_a\":\"theirs\"}");
             ASSERT_TRUE(QFile::link(outside + QStringLiteral("/theirs.json"), path));
         },
         QStringLiteral("is a symbolic link"),
         [](const QString &path, const QString &outside) {
             EXPECT_EQ(readFile(outside + QStringLiteral("/theirs.json")), QByteArray("{\"velto_a\":\"theirs\"}"));
             ASSERT_TRUE(QFile::remove(path));
             moveBack(path);
         }},
        {"a dangling link",
         [](const QString &path, const QString &outside) {
             moveAway(path);
             ASSERT_TRUE(QFile::link(outside + QStringLiteral("/nothing.json"), path));
         },
         QStringLiteral("is a symbolic link"),
         [](const QString &path, const QString &outside) {
             EXPECT_FALSE(QFileInfo::exists(outside + QStringLiteral("/nothing.json"))) << "written through the link";
             ASSERT_TRUE(QFile::remove(path));
             moveBack(path);
         }},
    };
}

} // namespace

// A preference file that cannot be read is not "nothing stored": the store
// is not loaded, says why, refuses every set (nothing is written over it)
// and reads it once it can.
TEST_F(PreferenceStoreFaultsTest, AnUnreadablePreferenceFileIsNeverWrittenOverAndLoadsOnceFixed)
{
    QTemporaryDir outside;
    for (const Unreadable &row : unreadableRows()) {
        SCOPED_TRACE(row.name);
        QFile::remove(path());
        PreferenceStore(path()).setString(QStringLiteral("velto_a"), QStringLiteral("old"));
        const QByteArray stored = readFile(path());
        row.make(path(), outside.path());

        PreferenceStore store(path());
        EXPECT_FALSE(store.isLoaded());
        EXPECT_TRUE(store.loadFailure().contains(row.says)) << store.loadFailure().toStdString();
        EXPECT_FALSE(store.getString(QStringLiteral("velto_a")).has_value());
        try {
            store.setString(QStringLiteral("velto_b"), QStringLiteral("x"));
            ADD_FAILURE() << "a set over an unreadable file succeeded";
        } catch (const VeltoError &e) {
            EXPECT_TRUE(e.message().contains(row.says)) << e.message().toStdString();
        }
        EXPECT_THROW(store.remove(QStringLiteral("velto_a")), VeltoError);
        EXPECT_FALSE(store.setLarge(kSubsKey, "[]").result().isEmpty());

        row.fix(path(), outside.path());
        EXPECT_EQ(readFile(path()), stored) << "written over";
        // The next set loads the file first, then stores.
        store.setString(QStringLiteral("velto_b"), QStringLiteral("x"));
        EXPECT_TRUE(store.isLoaded());
        EXPECT_EQ(store.getString(QStringLiteral("velto_a")), QStringLiteral("old"));
        const PreferenceStore again(path());
        EXPECT_EQ(again.getString(QStringLiteral("velto_a")), QStringLiteral("old"));
        EXPECT_EQ(again.getString(QStringLiteral("velto_b")), QStringLiteral("x"));
    }
}

// Each corrupt file is kept under a name of its own: a second one never
// replaces the first.
TEST_F(PreferenceStoreFaultsTest, CorruptFilesAreEachKeptAsideUnderTheirOwnName)
{
    const QList<QByteArray> corrupt = {"{\"velto_a\": ", "", "[1, 2]"};
    for (const QByteArray &text : corrupt) {
        writeFile(path(), text);
        PreferenceStore store(path());
        EXPECT_TRUE(store.isLoaded());
        store.setString(QStringLiteral("velto_b"), QStringLiteral("x"));
    }
    QList<QByteArray> kept;
    for (const QString &name : QDir(m_dir.path()).entryList({QStringLiteral("prefs.json.corrupt-*")}, QDir::Files))
        kept << readFile(m_dir.filePath(name));
    std::sort(kept.begin(), kept.end());
    QList<QByteArray> expected = corrupt;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept, expected);
}

// The first start after an upgrade: the list held inline moves to its own
// file on the writer, never on the caller's thread. When that fails (a full
// disk) nothing is lost, the small values stay small to write, and the next
// start moves the list.
TEST_F(PreferenceStoreFaultsTest, MovingTheInlineListOutOnAFullDiskLosesNothing)
{
    const std::string inlineText(2 * 1024 * 1024, 'i');
    nlohmann::json doc = nlohmann::json::object();
    doc["velto_custom_subscriptions_v1"] = inlineText;
    doc["velto_use_custom_pool_v1"] = false;
    writeFile(path(), QByteArray::fromStdString(doc.dump()));
    {
        DiskFault full(QStringLiteral("*velto_custom_subscriptions_v1*"), QStringLiteral("write"));
        PreferenceStore store(path());
        store.flush();
        EXPECT_EQ(store.getLarge(kSubsKey), QByteArray::fromStdString(inlineText));
        EXPECT_FALSE(QFileInfo::exists(store.largeValuePath(kSubsKey)));
        // Switching the custom pool writes the small values only.
        store.setBool(QStringLiteral("velto_use_custom_pool_v1"), true);
        EXPECT_LT(QFileInfo(path()).size(), 1024);
        EXPECT_TRUE(QFileInfo::exists(path() + QStringLiteral(".moving")));
    }
    {
        PreferenceStore store(path());
        EXPECT_EQ(store.getBool(QStringLiteral("velto_use_custom_pool_v1")), true);
        EXPECT_EQ(store.getLarge(kSubsKey), QByteArray::fromStdString(inlineText));
        store.flush();
        EXPECT_EQ(readFile(store.largeValuePath(kSubsKey)), QByteArray::fromStdString(inlineText));
        EXPECT_FALSE(QFileInfo::exists(path() + QStringLiteral(".moving")));
    }
    EXPECT_EQ(PreferenceStore(path()).getLarge(kSubsKey), QByteArray::fromStdString(inlineText));
}
