// The store as a user's data depends on it: changes made while the list
// still loads, quitting right after an edit, a disk that fills, an unreadable
// value file, and merges from a page that has gone.

#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"
#include "app/subscriptions/group_changes.h"
#include "app/subscriptions/subscription_store.h"
#include "support/async_test.h"
#include "support/run_task.h"
#include "support/test_environment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

using namespace velto;
using velto::testing::runTask;
using velto::testing::spinEventLoop;
using velto::testing::waitUntil;

namespace {

NodeRecord node(int group, int index)
{
    return NodeRecord{{"tag", "g" + std::to_string(group) + "-n" + std::to_string(index)},
                      {"protocol", "trojan"},
                      {"server", "10.0." + std::to_string(group) + "." + std::to_string(index % 250)},
                      {"server_port", 1000 + index},
                      {"uuid", "pw"}};
}

SubscriptionGroupList makeGroups(int groups, int nodes)
{
    SubscriptionGroupList list;
    for (int g = 0; g < groups; ++g) {
        SubscriptionGroup group;
        group.id = QStringLiteral("sub_%1").arg(g);
        group.name = QStringLiteral("Group %1").arg(g);
        group.url = QStringLiteral("https://example.invalid/%1").arg(g);
        NodeList list_;
        for (int n = 0; n < nodes; ++n)
            list_.push_back(node(g, n));
        group.nodes = std::move(list_);
        list.push_back(std::move(group));
    }
    return list;
}

const SubscriptionGroup *withId(const SubscriptionGroupList &groups, const QString &id)
{
    for (const SubscriptionGroup &g : groups) {
        if (g.id == id)
            return &g;
    }
    return nullptr;
}

// A file size limit for this process: writes past it fail with EFBIG, as on
// a full disk (no tmpfs can be mounted here without privileges).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
};

class SubscriptionStoreWritesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto::testing::ensureApp();
        ASSERT_TRUE(m_dir.isValid());
        restart();
    }
    void TearDown() override
    {
        velto::testing::waitForBackgroundWork();
        PreferenceStore::instance().flush();
        m_store.reset();
    }

    QString prefsPath() const { return m_dir.filePath(QStringLiteral("prefs.json")); }
    QString valuePath() const { return PreferenceStore::instance().largeValuePath(QString::fromLatin1(kSubscriptionsKey)); }

    // The program started anew over the same files: nothing held in memory,
    // a store of its own.
    void restart()
    {
        velto::testing::waitForBackgroundWork();
        m_store = std::make_unique<SubscriptionStore>();
        PreferenceStore::useFileForTesting(prefsPath());
    }

    SubscriptionStore &store() const { return *m_store; }

    // Groups written to disk as a previous run left them.
    void storeOnDisk(const SubscriptionGroupList &groups)
    {
        store().writeStoredSubscriptions(groups);
        PreferenceStore::instance().flush();
        restart();
    }

    // What the value file holds, decoded, read behind the store's back.
    SubscriptionGroupList onDisk() const
    {
        QFile file(valuePath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return decodeSubscriptions(QString::fromUtf8(file.readAll()));
    }

    QFuture<QString> change(SubscriptionChange edit) { return runTask(store().changeSubscriptions(std::move(edit))); }

    static SubscriptionChange switchOff(const QString &id)
    {
        return [id](SubscriptionGroupList &list) {
            for (SubscriptionGroup &g : list) {
                if (g.id == id)
                    g = copyGroupWith(g, std::nullopt, std::nullopt, false);
            }
        };
    }

    QTemporaryDir m_dir;
    std::unique_ptr<SubscriptionStore> m_store;
};

} // namespace

// Changes made before the first load has decoded the stored list wait for
// it: applied to the empty list they would have replaced every group.
TEST_F(SubscriptionStoreWritesTest, ChangesMadeWhileTheFirstLoadDecodesWaitForIt)
{
    struct Row {
        const char *name;
        SubscriptionChange edit;
        int groups;
        std::function<void(const SubscriptionGroupList &)> check;
    };
    SubscriptionGroup added;
    added.id = QStringLiteral("sub_new");
    added.name = QStringLiteral("New");
    added.nodes = NodeList{node(99, 1)};
    FetchedGroupNodes fetched{QStringLiteral("sub_3"), fetchOptionsOf(makeGroups(4, 0)[3]), NodeList{node(77, 7)},
                              5'000};
    const std::vector<Row> rows = {
        {"switch", switchOff(QStringLiteral("sub_2")), 50,
         [](const SubscriptionGroupList &l) { EXPECT_FALSE(withId(l, QStringLiteral("sub_2"))->enabled); }},
        {"delete",
         [](SubscriptionGroupList &l) {
             l.erase(std::remove_if(l.begin(), l.end(), [](const auto &g) { return g.id == "sub_5"; }), l.end());
         },
         49, [](const SubscriptionGroupList &l) { EXPECT_EQ(withId(l, QStringLiteral("sub_5")), nullptr); }},
        {"new group", [added](SubscriptionGroupList &l) { l.insert(l.begin(), added); }, 51,
         [](const SubscriptionGroupList &l) { EXPECT_EQ(l.front().id, "sub_new"); }},
        {"merge of a fetch", mergeChange({fetched}), 50,
         [](const SubscriptionGroupList &l) {
             const SubscriptionGroup *g = withId(l, QStringLiteral("sub_3"));
             ASSERT_EQ(g->nodes.size(), 1u);
             EXPECT_EQ(g->updatedAtMs, 5'000);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        restart();
        storeOnDisk(makeGroups(50, 200));
        // The first load starts (a page opening) and is still decoding.
        QCoro::Task<std::shared_ptr<const SubscriptionGroupList>> opening = store().holdSubscriptions();
        ASSERT_FALSE(store().subscriptionsLoaded());
        QFuture<QString> written = runTask(store().changeSubscriptions(row.edit));
        runTask(writtenOrThrow(written));
        const std::shared_ptr<const SubscriptionGroupList> held = runTask(std::move(opening));
        EXPECT_EQ(int(held->size()), row.groups);
        row.check(*held);
        const SubscriptionGroupList disk = onDisk();
        EXPECT_EQ(int(disk.size()), row.groups);
        row.check(disk);
        EXPECT_EQ(withId(disk, QStringLiteral("sub_49"))->nodes.size(), 200u);
    }
}

// Quitting at any moment after an edit (before, during and after its encode
// and its file write) keeps it: quit finishes what is under way.
TEST_F(SubscriptionStoreWritesTest, QuitAtAnyMomentAfterAnEditKeepsIt)
{
    const std::vector<int> quitAfterMs = {0, 5, 50, 300, 1500};
    for (const int ms : quitAfterMs) {
        SCOPED_TRACE(ms);
        storeOnDisk(makeGroups(20, 300));
        const auto held = runTask(store().holdSubscriptions());
        change(switchOff(QStringLiteral("sub_7")));
        change(switchOff(QStringLiteral("sub_8")));
        if (ms > 0)
            spinEventLoop(std::chrono::milliseconds(ms));
        // What the application does when it is about to quit.
        EXPECT_TRUE(store().finishPendingWrites(kQuitWriteLimit));
        const SubscriptionGroupList disk = onDisk();
        ASSERT_EQ(disk.size(), 20u);
        EXPECT_FALSE(withId(disk, QStringLiteral("sub_7"))->enabled);
        EXPECT_FALSE(withId(disk, QStringLiteral("sub_8"))->enabled);

        restart();
        const SubscriptionGroupList loaded = runTask(store().loadSubscriptions());
        ASSERT_EQ(loaded.size(), 20u);
        EXPECT_FALSE(withId(loaded, QStringLiteral("sub_8"))->enabled);
        EXPECT_EQ(loaded[19].nodes.size(), 300u);
    }
}

// Saves reach the preference store in the order they were made (those made
// while one encodes are stored together by the next): the last change is the
// one stored, and every change's caller hears that it was written.
TEST_F(SubscriptionStoreWritesTest, ABurstOfChangesStoresTheLast)
{
    storeOnDisk(makeGroups(10, 300));
    const auto held = runTask(store().holdSubscriptions());
    std::vector<QFuture<QString>> written;
    for (int k = 0; k < 10; ++k) {
        written.push_back(change([k](SubscriptionGroupList &l) { l[0].name = QStringLiteral("name %1").arg(k); }));
        if (k == 4)
            spinEventLoop(std::chrono::milliseconds(20)); // a second burst after a pause
    }
    for (const QFuture<QString> &one : written)
        EXPECT_NO_THROW(runTask(writtenOrThrow(one)));
    PreferenceStore::instance().flush();
    EXPECT_EQ(onDisk()[0].name, "name 9");
}

// The first start after an upgrade moves the list out of the preference
// file into a file of its own. On a full disk the move fails: the list stays
// where it was and the next start reads every group.
TEST_F(SubscriptionStoreWritesTest, AFullDiskDuringTheMoveOutLosesNothing)
{
    const std::string text = encodeSubscriptions(makeGroups(20, 100)).toStdString();
    {
        nlohmann::json doc = nlohmann::json::object();
        doc[kSubscriptionsKey] = text;
        doc["velto_flag"] = true;
        QFile file(prefsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(doc.dump()));
    }
    {
        FileSizeLimit full(64 * 1024);
        restart();
        PreferenceStore::instance().flush();
        EXPECT_FALSE(QFile::exists(valuePath()));
        EXPECT_EQ(runTask(store().loadSubscriptions()).size(), 20u);
        // A change now cannot be written either; it fails to its caller and
        // the list in the preference file stays.
        const auto held = runTask(store().holdSubscriptions());
        QFuture<QString> written = change(switchOff(QStringLiteral("sub_1")));
        EXPECT_THROW(runTask(writtenOrThrow(written)), VeltoError);
        EXPECT_FALSE(withId(*held, QStringLiteral("sub_1"))->enabled) << "the list in memory stays the user's";
    }
    restart();
    const SubscriptionGroupList loaded = runTask(store().loadSubscriptions());
    ASSERT_EQ(loaded.size(), 20u);
    EXPECT_EQ(loaded[19].nodes.size(), 100u);
    // With room again the move out happened on that start.
    PreferenceStore::instance().flush();
    EXPECT_TRUE(QFile::exists(valuePath()));
}

// A crash between writing the value file and rewriting the preference file
// leaves both: the value file is the newer and wins.
TEST_F(SubscriptionStoreWritesTest, AValueFileNextToAnInlineCopyWins)
{
    storeOnDisk(makeGroups(3, 2));
    {
        nlohmann::json doc = nlohmann::json::object();
        doc[kSubscriptionsKey] = encodeSubscriptions(makeGroups(1, 1)).toStdString();
        QFile file(prefsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(doc.dump()));
    }
    restart();
    EXPECT_EQ(runTask(store().loadSubscriptions()).size(), 3u);
    restart();
    EXPECT_EQ(runTask(store().loadSubscriptions()).size(), 3u);
}

// A save on a full disk fails to its caller; what was stored before stays
// on disk and the list in memory keeps the change.
TEST_F(SubscriptionStoreWritesTest, AFailedSaveReachesTheCallerAndKeepsTheStoredList)
{
    storeOnDisk(makeGroups(20, 100));
    const auto held = runTask(store().holdSubscriptions());
    {
        FileSizeLimit full(64 * 1024);
        QFuture<QString> written = change(switchOff(QStringLiteral("sub_4")));
        EXPECT_THROW(runTask(writtenOrThrow(written)), VeltoError);
        EXPECT_THROW(runTask(store().saveSubscriptions(makeGroups(20, 100))), VeltoError);
    }
    EXPECT_EQ(held->size(), 20u);
    const SubscriptionGroupList disk = onDisk();
    ASSERT_EQ(disk.size(), 20u);
    EXPECT_TRUE(withId(disk, QStringLiteral("sub_4"))->enabled);
    // With room again the next change stores everything.
    QFuture<QString> written = change(switchOff(QStringLiteral("sub_5")));
    runTask(writtenOrThrow(written));
    PreferenceStore::instance().flush();
    EXPECT_FALSE(withId(onDisk(), QStringLiteral("sub_5"))->enabled);
}

// An unreadable value file reads as no groups and is kept aside before the
// next save writes a new one.
TEST_F(SubscriptionStoreWritesTest, AnUnreadableValueFileIsKeptAside)
{
    storeOnDisk(makeGroups(2, 2));
    {
        QFile file(valuePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[{\"id\": \"sub_0\", \"nodes\": [");
    }
    restart();
    EXPECT_TRUE(runTask(store().loadSubscriptions()).empty());
    QFuture<QString> written = change([](SubscriptionGroupList &l) { l = makeGroups(1, 1); });
    runTask(writtenOrThrow(written));
    PreferenceStore::instance().flush();
    const QStringList kept = QFileInfo(valuePath()).dir().entryList(
        {QFileInfo(valuePath()).fileName() + QStringLiteral(".corrupt-*")}, QDir::Files);
    ASSERT_EQ(kept.size(), 1);
    QFile aside(QFileInfo(valuePath()).dir().filePath(kept.first()));
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), QByteArray("[{\"id\": \"sub_0\", \"nodes\": ["));
    EXPECT_EQ(onDisk().size(), 1u);
}

// Fetched nodes merged after their page has gone land in the one list: a
// page opened since shows them, and its own change keeps them.
TEST_F(SubscriptionStoreWritesTest, AMergeFromAClosedPageLandsInTheOneList)
{
    storeOnDisk(makeGroups(3, 2));
    const auto newPage = runTask(store().holdSubscriptions());
    const SubscriptionGroup &target = (*newPage)[1];
    FetchedGroupNodes fetched{target.id, fetchOptionsOf(target), NodeList{node(42, 1), node(42, 2)}, 9'000};
    runTask(writtenOrThrow(change(mergeChange({fetched}))));
    EXPECT_EQ((*newPage)[1].nodes.size(), 2u);
    EXPECT_EQ((*newPage)[1].updatedAtMs, 9'000);
    // The new page's switch, then a restart.
    runTask(writtenOrThrow(change(switchOff(QStringLiteral("sub_2")))));
    restart();
    const SubscriptionGroupList loaded = runTask(store().loadSubscriptions());
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[1].updatedAtMs, 9'000);
    EXPECT_EQ(loaded[1].nodes[0]["tag"], "g42-n1");
    EXPECT_FALSE(loaded[2].enabled);
}

// The home screen's count needs no list kept: counted while decoding, the
// same as the pool's size.
TEST_F(SubscriptionStoreWritesTest, ThePoolCountIsThePoolSizeWithoutAListKept)
{
    SubscriptionGroupList groups = makeGroups(4, 10);
    groups[1].nodes = groups[0].nodes; // the same keys count once
    groups[2].enabled = false;
    storeOnDisk(groups);
    EXPECT_EQ(runTask(store().loadCustomPoolCount()), 20);
    EXPECT_FALSE(store().subscriptionsLoaded());
    EXPECT_EQ(int(runTask(store().loadCustomPoolNodes()).size()), 20);
    EXPECT_FALSE(store().subscriptionsLoaded());
    const auto held = runTask(store().holdSubscriptions());
    runTask(writtenOrThrow(change(switchOff(QStringLiteral("sub_0")))));
    EXPECT_EQ(runTask(store().loadCustomPoolCount()), 20); // sub_1 holds the same keys
    runTask(writtenOrThrow(change(switchOff(QStringLiteral("sub_3")))));
    EXPECT_EQ(runTask(store().loadCustomPoolCount()), 10);
}
