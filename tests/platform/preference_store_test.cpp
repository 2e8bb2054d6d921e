#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

using namespace velto;

namespace {

QString writeFile(const QTemporaryDir &dir, const QByteArray &content)
{
    const QString path = dir.path() + QStringLiteral("/prefs.json");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(content);
    return path;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

} // namespace

TEST(PreferenceStore, ValuesSurviveReopeningWithTheirTypes)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/sub/prefs.json");
    {
        PreferenceStore store(path);
        store.setString(QStringLiteral("velto_text"), QStringLiteral("香港 ✓"));
        store.setBool(QStringLiteral("velto_flag"), true);
        store.setInt(QStringLiteral("velto_port"), 10808);
        store.setDouble(QStringLiteral("velto_ratio"), 0.25);
        store.setStringList(QStringLiteral("velto_regions"), {QStringLiteral("HK"), QStringLiteral("JP")});
    }
    PreferenceStore store(path);
    EXPECT_EQ(store.getString(QStringLiteral("velto_text")), QStringLiteral("香港 ✓"));
    EXPECT_EQ(store.getBool(QStringLiteral("velto_flag")), true);
    EXPECT_EQ(store.getInt(QStringLiteral("velto_port")), 10808);
    EXPECT_EQ(store.getDouble(QStringLiteral("velto_ratio")), 0.25);
    EXPECT_EQ(store.getStringList(QStringLiteral("velto_regions")), (QStringList{"HK", "JP"}));
    EXPECT_FALSE(store.getString(QStringLiteral("velto_absent")).has_value());
}

TEST(PreferenceStore, ReadOfAnotherTypeFailsAndKeepsTheValue)
{
    QTemporaryDir dir;
    PreferenceStore store(dir.path() + QStringLiteral("/p.json"));
    store.setInt(QStringLiteral("k_int"), 3);
    store.setString(QStringLiteral("k_text"), QStringLiteral("3"));
    store.setStringList(QStringLiteral("k_list"), {QStringLiteral("a")});

    struct Case { const char *key; std::function<void()> read; };
    const std::vector<Case> cases = {
        {"int as text", [&] { store.getString(QStringLiteral("k_int")); }},
        {"int as bool", [&] { store.getBool(QStringLiteral("k_int")); }},
        {"text as int", [&] { store.getInt(QStringLiteral("k_text")); }},
        {"text as list", [&] { store.getStringList(QStringLiteral("k_text")); }},
        {"list as text", [&] { store.getString(QStringLiteral("k_list")); }},
    };
    for (const auto &c : cases)
        EXPECT_THROW(c.read(), VeltoError) << c.key;
    // An integer reads as a double, as the platform store does.
    EXPECT_EQ(store.getDouble(QStringLiteral("k_int")), 3.0);
    EXPECT_EQ(store.getInt(QStringLiteral("k_int")), 3);
}

TEST(PreferenceStore, CorruptFileIsMovedAsideNotOverwritten)
{
    QTemporaryDir dir;
    const QByteArray garbage = "{\"velto_a\": \"unterminated";
    const QString path = writeFile(dir, garbage);
    PreferenceStore store(path);
    EXPECT_FALSE(store.contains(QStringLiteral("velto_a")));
    store.setString(QStringLiteral("velto_b"), QStringLiteral("x"));

    const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("prefs.json.corrupt-*")});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readFile(dir.path() + QLatin1Char('/') + aside.first()), garbage);
}

TEST(PreferenceStore, FailedWriteKeepsFileAndMemory)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/p.json");
    PreferenceStore store(path);
    store.setString(QStringLiteral("velto_a"), QStringLiteral("old"));
    // Replace the file's folder entry by making the file path unusable: a
    // directory with the temp name QSaveFile needs cannot be created inside a
    // path whose parent is a regular file.
    PreferenceStore broken(path + QStringLiteral("/nested.json"));
    EXPECT_THROW(broken.setString(QStringLiteral("velto_a"), QStringLiteral("new")), VeltoError);
    EXPECT_FALSE(broken.contains(QStringLiteral("velto_a")));
    EXPECT_EQ(PreferenceStore(path).getString(QStringLiteral("velto_a")), QStringLiteral("old"));
}

// A process killed in the middle of a large write leaves either the old or
// the new document, never a torn one.
TEST(PreferenceStore, WriteInterruptedByKillLeavesAWholeFile)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/p.json");
    {
        PreferenceStore store(path);
        store.setString(QStringLiteral("velto_a"), QStringLiteral("old"));
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PreferenceStore store(path);
        const QString big(40 * 1024 * 1024, QLatin1Char('x'));
        itimerval t{};
        t.it_value.tv_usec = 30 * 1000;
        signal(SIGALRM, [](int) { kill(getpid(), SIGKILL); });
        setitimer(ITIMER_REAL, &t, nullptr);
        for (;;)
            store.setString(QStringLiteral("velto_a"), big);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    PreferenceStore reread(path);
    const auto value = reread.getString(QStringLiteral("velto_a"));
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(*value == QStringLiteral("old") || value->size() == 40 * 1024 * 1024);
    EXPECT_TRUE(QDir(dir.path()).entryList({QStringLiteral("*.corrupt-*")}).isEmpty());
}

// The file holds the credentials whenever the protected store is down: no
// other user may read it, also after a rewrite of an older, open file.
TEST(PreferenceStore, FileIsOwnerOnlyAndFoldersItCreatesArePrivate)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                      | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                      | QFileDevice::ExeOther));
    const QString folder = dir.path() + QStringLiteral("/app/data");
    const QString path = folder + QStringLiteral("/prefs.json");
    const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const auto privateFolder = ownerOnly | QFileDevice::ExeOwner;
    const auto modeOf = [](const QString &p) {
        // Qt also reports the "user" bits; compare the owner/group/other ones.
        return QFile::permissions(p)
            & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
               | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
               | QFileDevice::WriteOther | QFileDevice::ExeOther);
    };

    PreferenceStore store(path);
    store.setString(QStringLiteral("velto_session_ticket"), QStringLiteral("t"));
    EXPECT_EQ(modeOf(path), ownerOnly);
    EXPECT_EQ(modeOf(folder), privateFolder);
    EXPECT_EQ(modeOf(dir.path() + QStringLiteral("/app")), privateFolder);
    // A folder that already existed is not the store's to change.
    EXPECT_TRUE(modeOf(dir.path()) & QFileDevice::ReadOther);

    ASSERT_TRUE(QFile::setPermissions(path, ownerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    store.setString(QStringLiteral("velto_session_ticket"), QStringLiteral("u"));
    EXPECT_EQ(modeOf(path), ownerOnly);
    store.remove(QStringLiteral("velto_session_ticket"));
    EXPECT_EQ(modeOf(path), ownerOnly);
}

namespace {

const QString kSubsKey = QStringLiteral("velto_custom_subscriptions_v1");
const QString kPoolKey = QStringLiteral("velto_cached_nodes_pool");
const QString kVaultKey = QStringLiteral("velto_node_health_vault_v2");

} // namespace

TEST(PreferenceStore, LargeValuesLiveInFilesOfTheirOwnHoldingExactlyTheirText)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/prefs.json");
    const QString list = QStringLiteral(R"([{"id":"a","name":"香港 \"quoted\"","nodes":[{"tag":"x"}]}])");
    {
        PreferenceStore store(path);
        store.setBool(QStringLiteral("velto_flag"), true);
        for (const QString &key : {kSubsKey, kPoolKey, kVaultKey}) {
            EXPECT_TRUE(PreferenceStore::isLargeKey(key));
            store.setString(key, list + key);
            // Read back at once, before the file is written.
            EXPECT_EQ(store.getString(key), list + key);
        }
        EXPECT_FALSE(PreferenceStore::isLargeKey(QStringLiteral("velto_flag")));
        store.flush();
        for (const QString &key : {kSubsKey, kPoolKey, kVaultKey}) {
            // Encoded once: the value's own text, not a JSON string of it.
            EXPECT_EQ(QString::fromUtf8(readFile(store.largeValuePath(key))), list + key);
            EXPECT_FALSE(readFile(path).contains(key.toUtf8()));
        }
    }
    PreferenceStore reopened(path);
    for (const QString &key : {kSubsKey, kPoolKey, kVaultKey})
        EXPECT_EQ(reopened.getString(key), list + key);
    EXPECT_EQ(reopened.getBool(QStringLiteral("velto_flag")), true);

    reopened.remove(kPoolKey);
    EXPECT_FALSE(reopened.contains(kPoolKey));
    reopened.flush();
    EXPECT_FALSE(QFile::exists(reopened.largeValuePath(kPoolKey)));
    EXPECT_FALSE(PreferenceStore(path).contains(kPoolKey));
}

TEST(PreferenceStore, ABurstOfWritesEndsWithTheLastValueOnDisk)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/prefs.json");
    PreferenceStore store(path);
    const QString big(200'000, QLatin1Char('x'));
    for (int i = 0; i < 50; ++i) {
        store.setString(kSubsKey, big + QString::number(i));
        EXPECT_EQ(store.getString(kSubsKey), big + QString::number(i));
    }
    store.flush();
    EXPECT_EQ(QString::fromUtf8(readFile(store.largeValuePath(kSubsKey))), big + QStringLiteral("49"));
    // No half-written file is left beside it.
    EXPECT_EQ(QDir(QFileInfo(store.largeValuePath(kSubsKey)).absolutePath()).entryList(QDir::Files).size(), 1);
}

TEST(PreferenceStore, AFileWithLargeValuesInlineMovesThemOutOnLoad)
{
    QTemporaryDir dir;
    const QByteArray inlineText = R"([{"id":"a","nodes":[{"tag":"香港"}]}])";
    nlohmann::json doc = nlohmann::json::object();
    doc["velto_custom_subscriptions_v1"] = inlineText.toStdString();
    doc["velto_cached_nodes_pool"] = R"({"HK":[]})";
    doc["velto_use_custom_pool_v1"] = true;
    const QString path = writeFile(dir, QByteArray::fromStdString(doc.dump()));
    {
        PreferenceStore store(path);
        // Read at once, while the writer moves them out.
        EXPECT_EQ(store.getString(kSubsKey), QString::fromUtf8(inlineText));
        EXPECT_EQ(store.getString(kPoolKey), QStringLiteral(R"({"HK":[]})"));
        EXPECT_EQ(store.getBool(QStringLiteral("velto_use_custom_pool_v1")), true);
        store.flush();
        EXPECT_EQ(readFile(store.largeValuePath(kSubsKey)), inlineText);
        const auto after = nlohmann::json::parse(readFile(path).toStdString());
        EXPECT_FALSE(after.contains("velto_custom_subscriptions_v1"));
        EXPECT_FALSE(after.contains("velto_cached_nodes_pool"));
        EXPECT_TRUE(after.contains("velto_use_custom_pool_v1"));
        // The older version's file, set aside meanwhile, is gone once moved.
        EXPECT_FALSE(QFile::exists(path + QStringLiteral(".moving")));
    }
    PreferenceStore again(path);
    EXPECT_EQ(again.getString(kSubsKey), QString::fromUtf8(inlineText));
}

// A large value stays in memory only until its file holds it, and the
// outcome of its write reaches whoever set it: on a full disk (here a file
// size limit) the failure, with the value kept in memory and the old one on
// disk.
TEST(PreferenceStore, ALargeValueWriteReportsItsOutcomeAndMemoryKeepsOnlyUnwrittenValues)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/prefs.json");
    PreferenceStore store(path);
    const QByteArray small = "[\"small\"]";
    QFuture<QString> written = store.setLarge(kSubsKey, small);
    written.waitForFinished();
    EXPECT_EQ(written.result(), QString());
    store.flush();
    // Written, so read from the file: a change behind the store's back shows.
    {
        QFile f(store.largeValuePath(kSubsKey));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[\"edited\"]");
    }
    EXPECT_EQ(store.getLarge(kSubsKey), QByteArray("[\"edited\"]"));

    const QByteArray big(256 * 1024, 'x');
    {
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old;
        limit.rlim_cur = 64 * 1024;
        setrlimit(RLIMIT_FSIZE, &limit);
        written = store.setLarge(kSubsKey, big);
        written.waitForFinished();
        store.flush();
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
    }
    EXPECT_FALSE(written.result().isEmpty());
    EXPECT_EQ(store.getLarge(kSubsKey), big) << "the value set stays readable";
    EXPECT_EQ(readFile(store.largeValuePath(kSubsKey)), QByteArray("[\"edited\"]"));
    EXPECT_EQ(PreferenceStore(path).getLarge(kSubsKey), QByteArray("[\"edited\"]"));
    // The next write that succeeds replaces both.
    written = store.setLarge(kSubsKey, small);
    written.waitForFinished();
    EXPECT_EQ(written.result(), QString());
    store.flush();
    EXPECT_EQ(readFile(store.largeValuePath(kSubsKey)), small);
}

// Moving an inline value out writes its file first; the older version's
// file, set aside whole, goes only after that. Past the limit nothing moves
// and the value is still read from the copy set aside; a value file already
// next to an inline copy is the newer one.
TEST(PreferenceStore, MovingAnInlineValueOutWritesItsFileFirst)
{
    QTemporaryDir dir;
    const std::string inlineText(200 * 1024, 'i');
    nlohmann::json doc = nlohmann::json::object();
    doc["velto_custom_subscriptions_v1"] = inlineText;
    const QString path = writeFile(dir, QByteArray::fromStdString(doc.dump()));
    {
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old;
        limit.rlim_cur = 64 * 1024;
        setrlimit(RLIMIT_FSIZE, &limit);
        PreferenceStore store(path);
        store.flush();
        EXPECT_EQ(store.getLarge(kSubsKey), QByteArray::fromStdString(inlineText));
        EXPECT_FALSE(QFile::exists(store.largeValuePath(kSubsKey)));
        // A newer value that cannot be written either stays in memory; the
        // copy set aside stays on disk.
        QFuture<QString> written = store.setLarge(kSubsKey, QByteArray(100 * 1024, 'n'));
        written.waitForFinished();
        EXPECT_FALSE(written.result().isEmpty());
        store.flush();
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
    }
    EXPECT_TRUE(readFile(path + QStringLiteral(".moving")).contains("iiii"));
    {
        PreferenceStore store(path);
        EXPECT_EQ(store.getLarge(kSubsKey), QByteArray::fromStdString(inlineText));
        store.flush();
        EXPECT_FALSE(QFile::exists(path + QStringLiteral(".moving")));
        EXPECT_FALSE(readFile(path).contains("iiii"));
    }
    // The inline copy back (as an older version leaves it), beside a newer
    // value file: the file wins.
    {
        QFile f(PreferenceStore(path).largeValuePath(kSubsKey));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("newer");
    }
    writeFile(dir, QByteArray::fromStdString(doc.dump()));
    EXPECT_EQ(PreferenceStore(path).getLarge(kSubsKey), QByteArray("newer"));
}
