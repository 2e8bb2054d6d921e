/*
 * Checks which links may be passed to the `open` command and in what form. One table feeds two
 * tests: the first compares the accepted form, the second runs the real call against a recording
 * fake and compares the arguments it received. A last test covers a command that fails and a PATH
 * without one, neither of which may throw.
 */
#include "app/platform/external_url.h"
#include "support/dev_service_fixture.h"
#include "support/fake_command.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

using namespace velto;
using velto::testing::FakeCommand;
using velto::testing::runTask;

namespace {

// One link and its verdict, used for both the check and the run, so that the two cannot drift
// apart.
struct Case {
    QString url;
    std::optional<QString> opened; // what `open` receives; nothing: refused
};

// Accepted links are trimmed and get a lower-case scheme, while percent escapes stay as written.
// Refused are other schemes, a missing host, and blanks, control characters, quotes or shell
// characters inside the link: "?x=1" passes, "?x=1&y=2" does not.
std::vector<Case> cases()
{
    return {
        {QStringLiteral("https://velto.example/download"), QStringLiteral("https://velto.example/download")},
        {QStringLiteral("  http://velto.example/a?x=1  "), QStringLiteral("http://velto.example/a?x=1")},
        {QStringLiteral("HTTPS://velto.example/"), QStringLiteral("https://velto.example/")},
        {QStringLiteral("https://velto.example/%E4%B8%AD"), QStringLiteral("https://velto.example/%E4%B8%AD")},
        {QString(), std::nullopt},
        {QStringLiteral("   "), std::nullopt},
        {QStringLiteral("ftp://velto.example/file"), std::nullopt},
        {QStringLiteral("file:///etc/passwd"), std::nullopt},
        {QStringLiteral("javascript:alert(1)"), std::nullopt},
        {QStringLiteral("velto.example/download"), std::nullopt},
        {QStringLiteral("https:///no-host"), std::nullopt},
        {QStringLiteral("https://velto.example/a?x=1&y=2"), std::nullopt},
        {QStringLiteral("https://velto.example/a b"), std::nullopt},
        {QStringLiteral("https://velto.example/a\tb"), std::nullopt},
        {QStringLiteral("https://velto.example/a|b"), std::nullopt},
        {QStringLiteral("https://velto.example/a;b"), std::nullopt},
        {QStringLiteral("https://velto.example/<a>"), std::nullopt},
        {QStringLiteral("https://velto.example/a^b"), std::nullopt},
        {QStringLiteral("https://velto.example/a`id`"), std::nullopt},
        {QStringLiteral("https://velto.example/a'b"), std::nullopt},
        {QStringLiteral("https://velto.example/a\"b"), std::nullopt},
        {QStringLiteral("https://velto.example/a") + QChar(0x01), std::nullopt},
        {QStringLiteral("https://velto.example/a\nhttps://other.example/"), std::nullopt},
        {QStringLiteral("https://exa mple.com/"), std::nullopt},
    };
}

} // namespace

TEST(ExternalUrl, AcceptsOnlyPlainWebLinks)
{
    for (const auto &c : cases()) {
        SCOPED_TRACE(c.url.toStdString());
        EXPECT_EQ(ExternalUrl::acceptedForm(c.url), c.opened);
    }
}

// The recording fake `open` receives exactly one argument per accepted link,
// kept whole, and nothing at all for a refused one.
TEST(ExternalUrl, RunsOpenWithOneArgumentOrNotAtAll)
{
    velto::testing::ensureApp();
    FakeCommand fake;
    ASSERT_TRUE(fake.isValid());
    fake.install(QStringLiteral("open"));
    for (const auto &c : cases()) {
        SCOPED_TRACE(c.url.toStdString());
        // The fake adds up its calls, and one fake serves the whole table, so each row has to
        // start from none.
        fake.clearCalls();
        runTask(ExternalUrl::open(c.url));
        const auto calls = fake.calls(QStringLiteral("open"));
        if (!c.opened) {
            EXPECT_TRUE(calls.isEmpty());
            continue;
        }
        // Stops before first() is used on an empty list.
        ASSERT_EQ(calls.size(), 1);
        EXPECT_EQ(calls.first().arguments, QStringList{*c.opened});
    }
}

TEST(ExternalUrl, FailingOrMissingOpenIsSilent)
{
    velto::testing::ensureApp();
    {
        // The inner scope ends the fake before PATH is saved and replaced below.
        FakeCommand fake;
        fake.install(QStringLiteral("open"), "no browser\n", 1);
        EXPECT_NO_THROW(runTask(ExternalUrl::open(QStringLiteral("https://velto.example/"))));
        // The command did run and exited with 1; that failure stays inside the call.
        EXPECT_EQ(fake.calls(QStringLiteral("open")).size(), 1);
    }
    // No `open` on PATH at all (as on Linux).
    const QByteArray savedPath = qgetenv("PATH");
    qputenv("PATH", "/nonexistent-velto-path");
    EXPECT_NO_THROW(runTask(ExternalUrl::open(QStringLiteral("https://velto.example/"))));
    // PATH belongs to the whole process, so later tests that start a command depend on this.
    qputenv("PATH", savedPath);
}
