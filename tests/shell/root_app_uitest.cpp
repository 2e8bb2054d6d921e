#include "app/core/locale_controller.h"
#include "app/shell/app_services.h"
#include "app/shell/root_app.h"
#include "app/core/text_table.h"
#include "app/connection/home_state.h"
#include "app/platform/credential_store.h"
#include "app/platform/preference_store.h"
#include "support/async_test.h"
#include "support/test_environment.h"

#include <QApplication>
#include <QCoroTask>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QAbstractButton>
#include <QDir>
#include <gtest/gtest.h>

using namespace velto;

namespace {

QStringList visibleTexts(QWidget *root)
{
    QStringList out;
    for (auto *label : root->findChildren<QLabel *>())
        out << label->text();
    for (auto *button : root->findChildren<QAbstractButton *>())
        out << button->text();
    return out;
}

} // namespace

TEST(RootApp, LanguageChangeRebuildsTextsAndKeepsTheHomeScreen)
{
    velto::testing::ensureApp(true);
    velto::testing::TempPreferences prefs;
    AppServices services;
    LocaleController &controller = services.locale();
    controller.setLanguageChoiceSilently(QStringLiteral("en"));

    QMainWindow window;
    RootApp root(&window, nullptr, RootApp::HomeStart::Now, &services);
    QWidget *home = root.homeScreen();
    EXPECT_EQ(window.windowTitle(), "Velto");
    const QStringList english = visibleTexts(&window);

    QCoro::waitFor(setAppLocale(controller, QStringLiteral("ja")));
    EXPECT_EQ(root.homeScreen(), home);
    EXPECT_EQ(window.windowTitle(), "Velto");
    EXPECT_NE(visibleTexts(&window), english);

    // Pages pushed over the home screen come and go; the home screen stays.
    root.pushPage(new QWidget);
    EXPECT_EQ(root.pageCount(), 2);
    root.popPage();
    root.popPage();
    EXPECT_EQ(root.pageCount(), 1);
    // The home state's start (the identity's load among it) runs on the
    // services: it ends before they go.
    EXPECT_TRUE(velto::testing::waitForBackgroundWork());
}

// The host's start: the home state's work (here the settings it reads) waits
// for the window's first frame, then runs without anything else happening.
TEST(RootApp, HomeStateStartsOnlyAfterTheFirstFrameInTheHostsStart)
{
    using namespace std::chrono_literals;
    velto::testing::ensureApp(true);
    velto::testing::TempPreferences prefs;
    CredentialStore::useMemoryForTesting(true);
    PreferenceStore::instance().setBool(settings_key::kLanShare, true);

    QMainWindow window;
    RootApp root(&window, nullptr, RootApp::HomeStart::AfterFirstFrame);
    velto::testing::spinEventLoop(100ms);
    EXPECT_FALSE(root.homeState()->lanShare) << "the settings were read before the window was painted";

    // A painting of the window, as its first showing does (without a native
    // window, which this test program's exit does not take down cleanly).
    QPixmap frame(window.size());
    window.render(&frame);
    EXPECT_TRUE(velto::testing::waitUntil([&] { return root.homeState()->lanShare; }));
    EXPECT_TRUE(velto::testing::waitForBackgroundWork());
    CredentialStore::useMemoryForTesting(false);
}

// Every language renders real texts, never key names; the screenshots land in
// the build tree for a look by eye.
TEST(RootApp, EveryLanguageShowsTextsNotKeys)
{
    velto::testing::ensureApp(true);
    velto::testing::TempPreferences prefs;
    QMainWindow window;
    window.resize(420, 760);
    RootApp root(&window);
    LocaleController &controller = root.services().locale();
    const QStringList keys = textTableKeys();
    const QString shots = QStringLiteral(VELTO_BUILD_DIR "/screenshots");
    QDir().mkpath(shots);
    for (const char *lang : {"zh_CN", "zh_TW", "en", "ja"}) {
        QCoro::waitFor(setAppLocale(controller, QString::fromUtf8(lang)));
        const QStringList texts = visibleTexts(&window);
        for (const QString &text : texts) {
            EXPECT_FALSE(keys.contains(text)) << lang << ": " << text.toStdString();
        }
        EXPECT_TRUE(window.grab().save(shots + QStringLiteral("/home_%1.png").arg(QString::fromUtf8(lang))));
    }
    // The home state's start (the identity's load among it) runs on the
    // root's services: it ends before they go.
    EXPECT_TRUE(velto::testing::waitForBackgroundWork());
}
