// The subscription list when the system fails: a value file that cannot be
// read is never taken for "no groups" nor written over, a full disk never
// loses the stored list, and quitting stores what the user saw: merges of
// an automatic update, the detail page's switches, a change still waiting
// for the first load, a write that failed before.

#include "app/engine/core_config_builder.h"
#include "app/engine/engine_service.h"
#include "app/platform/clock.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"
#include "app/screens/subscription_group_detail_page.h"
#include "app/subscriptions/group_changes.h"
#include "app/subscriptions/subscription_fetcher.h"
#include "app/subscriptions/subscription_store.h"
#include "support/async_test.h"
#include "support/dev_service_fixture.h"
#include "support/disk_fault.h"
#include "support/run_task.h"
#include "support/switch_http_server.h"
#include "support/test_environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sys/stat.h>

VELTO_PRELOAD_DISK_FAULT

using namespace velto;
using namespace std::chrono_literals;
using velto::testing::DiskFault;
using velto::testing::runTask;
using velto::testing::SwitchHttpServer;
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

SubscriptionGroupList makeGroups(int groups, int nodes, const QString &urlBase = QStringLiteral("https://example.invalid"))
{
    SubscriptionGroupList list;
    for (int g = 0; g < groups; ++g) {
        SubscriptionGroup group;
        group.id = QStringLiteral("sub_%1").arg(g);
        group.name = QStringLiteral("Group %1").arg(g);
        group.url = urlBase + QStringLiteral("/%1").arg(g);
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

SubscriptionChange switchOff(const QString &id)
{
    return [id](SubscriptionGroupList &list) {
        for (SubscriptionGroup &g : list) {
            if (g.id == id)
                g = copyGroupWith(g, std::nullopt, std::nullopt, false);
        }
    };
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

class SubscriptionStoreFaultsTest : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(DiskFault::available()) << "the disk fault library is not preloaded";
        velto::testing::ensureApp(true);
        ASSERT_TRUE(m_dir.isValid());
        restart();
    }
    void TearDown() override
    {
        m_fault.reset();
        velto::testing::waitForBackgroundWork();
        PreferenceStore::instance().flush();
        m_store.reset();
    }

    QString prefsPath() const { return m_dir.filePath(QStringLiteral("prefs.json")); }
    QString valuePath() const
    {
        return PreferenceStore::instance().largeValuePath(QString::fromLatin1(kSubscriptionsKey));
    }
    QString valuePattern() const { return QStringLiteral("*") + QString::fromLatin1(kSubscriptionsKey) + QStringLiteral("*"); }

    // The program started anew over the same files: nothing held in memory,
    // a store of its own.
    void restart()
    {
        velto::testing::waitForBackgroundWork();
        m_store = std::make_unique<SubscriptionStore>();
        PreferenceStore::useFileForTesting(prefsPath());
    }

    SubscriptionStore &store() const { return *m_store; }

    void storeOnDisk(const SubscriptionGroupList &groups)
    {
        store().writeStoredSubscriptions(groups);
        PreferenceStore::instance().flush();
        restart();
    }

    SubscriptionGroupList onDisk() const { return decodeSubscriptions(QString::fromUtf8(readFile(valuePath()))); }

    QFuture<QString> change(SubscriptionChange edit) { return runTask(store().changeSubscriptions(std::move(edit))); }

    QTemporaryDir m_dir;
    std::unique_ptr<DiskFault> m_fault;
    std::unique_ptr<SubscriptionStore> m_store;
};

// A value file that cannot be read, made so and put right again.
struct Unreadable {
    const char *name;
    std::function<void(SubscriptionStoreFaultsTest &, const QString &outside)> make;
    QString says;
    std::function<void(SubscriptionStoreFaultsTest &, const QString &outside)> fix;
};

} // namespace

// Unreadable is not "no groups": every load ends with the reason (none waits
// for good, the connect's custom pool included), the page can say why, no
// change is applied or written over the stored list, and once the cause has
// gone the next load reads every group.
TEST_F(SubscriptionStoreFaultsTest, AnUnreadableValueFileIsNeverWrittenOverAndLoadsOnceFixed)
{
    const auto fault = [](const char *at, int error) {
        return [at, error](SubscriptionStoreFaultsTest &t, const QString &) {
            t.m_fault = std::make_unique<DiskFault>(t.valuePath(), QString::fromLatin1(at), error);
        };
    };
    const auto endFault = [](SubscriptionStoreFaultsTest &t, const QString &) { t.m_fault.reset(); };
    const auto away = [](SubscriptionStoreFaultsTest &t) {
        ASSERT_TRUE(QFile::rename(t.valuePath(), t.m_dir.filePath(QStringLiteral("kept"))));
    };
    const auto back = [](SubscriptionStoreFaultsTest &t) {
        ASSERT_TRUE(QFile::rename(t.m_dir.filePath(QStringLiteral("kept")), t.valuePath()));
    };
    const std::vector<Unreadable> rows = {
        {"open refused", fault("open", EACCES), systemText(EACCES), endFault},
        {"too many files open", fault("open", EMFILE), systemText(EMFILE), endFault},
        {"a read error", fault("read", EIO), systemText(EIO), endFault},
        {"a folder",
         [away](SubscriptionStoreFaultsTest &t, const QString &) {
             away(t);
             ASSERT_TRUE(QDir().mkdir(t.valuePath()));
         },
         QStringLiteral("is a folder"),
         [back](SubscriptionStoreFaultsTest &t, const QString &) {
             ASSERT_TRUE(QDir().rmdir(t.valuePath()));
             back(t);
         }},
        {"a FIFO",
         [away](SubscriptionStoreFaultsTest &t, const QString &) {
             away(t);
             ASSERT_EQ(::mkfifo(QFile::encodeName(t.valuePath()).constData(), 0600), 0);
         },
         QStringLiteral("is not a regular file"),
         [back](SubscriptionStoreFaultsTest &t, const QString &) {
             ASSERT_TRUE(QFile::remove(t.valuePath()));
             back(t);
         }},
        {"a link to a file outside",
         [away](SubscriptionStoreFaultsTest &t, const QString &outside) {
             away(t);
             QFile theirs(outside + QStringLiteral("/theirs"));
             ASSERT_TRUE(theirs.open(QIODevice::WriteOnly));
             theirs.write("theirs");
             theirs.close();
             ASSERT_TRUE(QFile::link(theirs.fileName(), t.valuePath()));
         },
         QStringLiteral("is a symbolic link"),
         [back](SubscriptionStoreFaultsTest &t, const QString &outside) {
             EXPECT_EQ(readFile(outside + QStringLiteral("/theirs")), QByteArray("theirs"));
             ASSERT_TRUE(QFile::remove(t.valuePath()));
             back(t);
         }},
        {"a dangling link",
         [away](SubscriptionStoreFaultsTest &t, const QString &outside) {
             away(t);
             ASSERT_TRUE(QFile::link(outside + QStringLiteral("/nothing"), t.valuePath()));
         },
         QStringLiteral("is a symbolic link"),
         [back](SubscriptionStoreFaultsTest &t, const QString &outside) {
             EXPECT_FALSE(QFileInfo::exists(outside + QStringLiteral("/nothing"))) << "written through the link";
             ASSERT_TRUE(QFile::remove(t.valuePath()));
             back(t);
         }},
    };
    QTemporaryDir outside;
    for (const Unreadable &row : rows) {
        SCOPED_TRACE(row.name);
        storeOnDisk(makeGroups(3, 2));
        const QByteArray stored = readFile(valuePath());
        row.make(*this, outside.path());

        try {
            runTask(store().holdSubscriptions());
            ADD_FAILURE() << "an unreadable list loaded";
        } catch (const VeltoError &e) {
            EXPECT_TRUE(e.message().contains(row.says)) << e.message().toStdString();
        }
        EXPECT_TRUE(store().subscriptionsUnreadable().contains(row.says)) << store().subscriptionsUnreadable().toStdString();
        EXPECT_FALSE(store().subscriptionsLoaded());
        EXPECT_THROW(runTask(store().loadCustomPoolNodes()), VeltoError);
        EXPECT_THROW(runTask(store().loadCustomPoolCount()), VeltoError);
        EXPECT_THROW(runTask(writtenOrThrow(change(switchOff(QStringLiteral("sub_1"))))), VeltoError);
        EXPECT_THROW(runTask(store().saveSubscriptions(makeGroups(1, 1))), VeltoError);
        PreferenceStore::instance().flush();

        row.fix(*this, outside.path());
        EXPECT_EQ(readFile(valuePath()), stored) << "written over";
        EXPECT_EQ(runTask(store().loadSubscriptions()).size(), 3u);
        EXPECT_TRUE(store().subscriptionsUnreadable().isEmpty());
        runTask(writtenOrThrow(change(switchOff(QStringLiteral("sub_1")))));
        PreferenceStore::instance().flush();
        ASSERT_EQ(onDisk().size(), 3u);
        EXPECT_FALSE(withId(onDisk(), QStringLiteral("sub_1"))->enabled);
    }
}

// A value of another type under the key in the preference file (an older
// version's, a hand edit) never hides the value file: the groups load and
// the next change keeps them.
TEST_F(SubscriptionStoreFaultsTest, AValueOfAnotherTypeInThePreferenceFileDoesNotHideTheList)
{
    for (const char *inlineValue : {"true", "42", "{\"a\":1}", "null"}) {
        SCOPED_TRACE(inlineValue);
        storeOnDisk(makeGroups(3, 2));
        nlohmann::json doc = nlohmann::json::object();
        doc["velto_use_custom_pool_v1"] = true;
        doc[kSubscriptionsKey] = nlohmann::json::parse(inlineValue);
        QFile file(prefsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray::fromStdString(doc.dump()));
        file.close();
        restart();
        EXPECT_EQ(runTask(store().loadSubscriptions()).size(), 3u);
        runTask(writtenOrThrow(change(switchOff(QStringLiteral("sub_0")))));
        PreferenceStore::instance().flush();
        ASSERT_EQ(onDisk().size(), 3u);
        restart();
        EXPECT_EQ(runTask(store().loadSubscriptions()).size(), 3u);
    }
}

// A full disk, however it shows: the change fails to its caller, the stored
// list stays whole on disk and is what the next start reads.
TEST_F(SubscriptionStoreFaultsTest, AFullDiskFailsTheSaveAndTheNextStartReadsTheStoredList)
{
    for (const char *at : {"write", "write-after:4096", "fsync", "close"}) {
        SCOPED_TRACE(at);
        storeOnDisk(makeGroups(5, 50));
        const QByteArray stored = readFile(valuePath());
        const auto held = runTask(store().holdSubscriptions());
        {
            DiskFault full(valuePattern(), QString::fromLatin1(at));
            try {
                runTask(writtenOrThrow(change(switchOff(QStringLiteral("sub_2")))));
                ADD_FAILURE() << "a save on a full disk succeeded";
            } catch (const VeltoError &e) {
                EXPECT_TRUE(e.message().contains(systemText(ENOSPC))) << e.message().toStdString();
            }
            PreferenceStore::instance().flush();
        }
        EXPECT_EQ(readFile(valuePath()), stored);
        restart();
        const SubscriptionGroupList loaded = runTask(store().loadSubscriptions());
        ASSERT_EQ(loaded.size(), 5u);
        EXPECT_TRUE(withId(loaded, QStringLiteral("sub_2"))->enabled);
        EXPECT_EQ(loaded[4].nodes.size(), 50u);
    }
}

// Quitting after a save failed: the write is tried once more, and the report
// says whether it reached the disk.
TEST_F(SubscriptionStoreFaultsTest, QuitAfterAFailedWriteTriesItOnceMoreAndReportsTheOutcome)
{
    struct Row {
        const char *name;
        bool roomAtQuit;
    };
    for (const Row row : {Row{"room made before quit", true}, Row{"the disk still full", false}}) {
        SCOPED_TRACE(row.name);
        storeOnDisk(makeGroups(4, 20));
        const QByteArray stored = readFile(valuePath());
        const auto held = runTask(store().holdSubscriptions());
        m_fault = std::make_unique<DiskFault>(valuePattern(), QStringLiteral("write"));
        EXPECT_THROW(runTask(writtenOrThrow(change(switchOff(QStringLiteral("sub_3"))))), VeltoError);
        if (row.roomAtQuit)
            m_fault.reset();
        const PendingWritesReport report = store().finishPendingWrites(kQuitWriteLimit);
        m_fault.reset();
        EXPECT_EQ(report.written, row.roomAtQuit) << report.failures.join(u'\n').toStdString();
        if (row.roomAtQuit) {
            EXPECT_TRUE(report.failures.isEmpty());
            EXPECT_FALSE(withId(onDisk(), QStringLiteral("sub_3"))->enabled);
        } else {
            ASSERT_FALSE(report.failures.isEmpty());
            EXPECT_TRUE(report.failures.join(u'\n').contains(systemText(ENOSPC)));
            EXPECT_EQ(readFile(valuePath()), stored);
        }
        restart();
        EXPECT_EQ(runTask(store().loadSubscriptions()).size(), 4u);
    }
}

// A change handed in while the first load still decodes (a page's switch,
// a paste) waits for the list; quitting in that window applies and stores
// it instead of dropping it.
TEST_F(SubscriptionStoreFaultsTest, QuitWhileAChangeWaitsForTheFirstLoadStoresIt)
{
    storeOnDisk(makeGroups(10, 100));
    // Started and not awaited: the decode runs on a worker, the change waits
    // for it, and nothing of either has reached the event loop yet.
    QCoro::Task<std::shared_ptr<const SubscriptionGroupList>> opening = store().holdSubscriptions();
    QCoro::Task<QFuture<QString>> changing = store().changeSubscriptions(switchOff(QStringLiteral("sub_2")));
    ASSERT_FALSE(store().subscriptionsLoaded());
    // A bound for a loaded machine: the row is about what is stored.
    const PendingWritesReport report = store().finishPendingWrites(60s);
    EXPECT_TRUE(report.written) << report.failures.join(u'\n').toStdString();
    SubscriptionGroupList disk = onDisk();
    ASSERT_EQ(disk.size(), 10u);
    EXPECT_FALSE(withId(disk, QStringLiteral("sub_2"))->enabled);
    EXPECT_EQ(disk[9].nodes.size(), 100u);
    // The load and the change still end, once each.
    EXPECT_EQ(runTask(std::move(opening))->size(), 10u);
    runTask(writtenOrThrow(runTask(std::move(changing))));
    restart();
    EXPECT_FALSE(withId(runTask(store().loadSubscriptions()), QStringLiteral("sub_2"))->enabled);
}

// The detail page works on its own copy and hands its changes back when the
// user leaves; quitting with it open stores them.
TEST_F(SubscriptionStoreFaultsTest, QuitWithTheGroupDetailPageOpenStoresItsSwitches)
{
    storeOnDisk(makeGroups(3, 4));
    const auto held = runTask(store().holdSubscriptions());
    {
        const velto::testing::NoEngineListening noEngine;
        SubscriptionGroupDetailPage page(noEngine.engine(), store(), (*held)[1]);
        page.setNodeEnabled(2, false);
        page.setNodeEnabled(3, false);
        page.setNodeEnabled(3, true);
        const PendingWritesReport report = store().finishPendingWrites(kQuitWriteLimit);
        EXPECT_TRUE(report.written) << report.failures.join(u'\n').toStdString();
    }
    restart();
    const SubscriptionGroupList loaded = runTask(store().loadSubscriptions());
    const SubscriptionGroup *group = withId(loaded, QStringLiteral("sub_1"));
    ASSERT_NE(group, nullptr);
    EXPECT_FALSE(nodeFlagNotFalse(group->nodes[2], "enabled"));
    EXPECT_TRUE(nodeFlagNotFalse(group->nodes[3], "enabled"));
    EXPECT_TRUE(nodeFlagNotFalse(withId(loaded, QStringLiteral("sub_0"))->nodes[2], "enabled"));
}

namespace {

constexpr qint64 kNow = 1'900'000'000'000;
const QByteArray kLinks = "trojan://fresh1@127.0.0.1:8443#HK-new\ntrojan://fresh2@127.0.0.1:8444#JP-new\n";

} // namespace

// Merges of an automatic update that the list already shows reach the disk
// when the program quits in the middle of the update: the burst the page
// applies without saving, and the store's own update, group by group.
TEST_F(SubscriptionStoreFaultsTest, QuitDuringAnAutomaticUpdateKeepsWhatWasMerged)
{
    // The page's burst: merged into the held list one group a turn, saved
    // only after the last.
    storeOnDisk(makeGroups(6, 3));
    {
        const auto held = runTask(store().holdSubscriptions());
        for (int g = 0; g < 3; ++g) {
            const SubscriptionGroup &group = (*held)[size_t(g)];
            FetchedGroupNodes fetched{group.id, fetchOptionsOf(group), NodeList{node(40 + g, 1)}, kNow};
            ASSERT_TRUE(store().changeHeldSubscriptions(
                [&fetched](SubscriptionGroupList &list) { mergeFetchedNodes(list, {fetched}); }));
        }
        EXPECT_TRUE(store().finishPendingWrites(kQuitWriteLimit));
    }
    SubscriptionGroupList disk = onDisk();
    ASSERT_EQ(disk.size(), 6u);
    for (int g = 0; g < 3; ++g)
        EXPECT_EQ(disk[size_t(g)].updatedAtMs, kNow) << g;
    EXPECT_EQ(disk[3].updatedAtMs, 0);

    // The store's update: each group is stored as it arrives.
    SwitchHttpServer server;
    ASSERT_TRUE(server.start());
    server.setHandler([](const SwitchHttpServer::Request &, int index) {
        auto reply = SwitchHttpServer::status(200, kLinks);
        // The third group's answer comes only after the quit.
        reply.delayMs = index == 2 ? 1500 : 0;
        return reply;
    });
    // Nothing listens on the mixed port of the engine service's session.
    const int mixedPort = velto::testing::DevServiceFixture::unusedPort();
    Clock::setForTesting(kNow);
    SubscriptionGroupList groups = makeGroups(6, 3, server.url(QStringLiteral("/s")));
    for (SubscriptionGroup &g : groups) {
        g.autoUpdate = true;
        g.allowInsecureHttp = true;
    }
    storeOnDisk(groups);
    QCoro::Task<int> updating = autoUpdateSubscriptions(store(), mixedPort);
    ASSERT_TRUE(waitUntil([&server] { return server.requests().size() == 3; }, 10s));
    EXPECT_TRUE(store().finishPendingWrites(kQuitWriteLimit));
    disk = onDisk();
    ASSERT_EQ(disk.size(), 6u);
    EXPECT_EQ(disk[0].updatedAtMs, kNow);
    EXPECT_EQ(disk[1].updatedAtMs, kNow);
    ASSERT_EQ(disk[1].nodes.size(), 2u);
    EXPECT_EQ(disk[1].nodes[0]["tag"], "HK-new");
    // The update itself runs to its end.
    EXPECT_EQ(runTask(std::move(updating)), 6);
    Clock::resetForTesting();
}
