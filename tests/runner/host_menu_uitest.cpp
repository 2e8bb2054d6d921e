// The host's menu speaks the interface language and follows every change of
// it; without a platform menu bar it takes no room in the window, and its
// shortcuts still work.
#include "app/core/locale_controller.h"
#include "app/shell/host_menu_translator.h"
#include "app/shell/plugin_registry.h"
#include "app/shell/app_services.h"
#include "app/shell/root_app.h"
#include "macos/Runner/main_host_window.h"
#include "support/async_test.h"
#include "support/test_environment.h"
#include "support/test_locale.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QInputDevice>
#include <QMenu>
#include <QMenuBar>
#include <gtest/gtest.h>

using namespace velto;

namespace {

const QList<const QInputDevice *> kInputDevicesBeforeTheApplication = QInputDevice::devices();

QStringList menuTexts(QMainWindow &window)
{
    QStringList out;
    for (QAction *menu : window.menuBar()->actions()) {
        out << menu->text();
        if (menu->menu())
            for (QAction *item : menu->menu()->actions())
                out << item->text();
    }
    return out;
}

// Shows the window and waits for the menu bar, made after the first frame.
bool showUntilMenuBar(MainHostWindow &window)
{
    window.show();
    return velto::testing::waitUntil([&] {
        const auto *bar = qobject_cast<QMenuBar *>(window.menuWidget());
        return bar && !bar->actions().isEmpty();
    });
}

bool imageFormatPluginLoaded()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("/imageformats/");
}

} // namespace

// Making a menu bar loads the style's icons and with them every image-format
// plugin; the first frame needs none of them, so the bar comes after it.
TEST(HostMenu, ComesAfterTheFirstFrame)
{
    velto::testing::ensureApp(true);
    PluginRegistry registry;
    MainHostWindow window(registry);
    EXPECT_EQ(window.menuWidget(), nullptr);
    EXPECT_FALSE(imageFormatPluginLoaded());
    ASSERT_TRUE(showUntilMenuBar(window));
    EXPECT_EQ(menuTexts(window), (QStringList{QStringLiteral("Velto"), QStringLiteral("Quit Velto"),
                                              QStringLiteral("Window"), QStringLiteral("Minimize"),
                                              QStringLiteral("Close Window")}));
}

TEST(HostMenu, SpeaksTheInterfaceLanguageAndFollowsEveryChange)
{
    velto::testing::ensureApp(true);
    velto::testing::TempPreferences prefs;
    velto::testing::TestLocale locale{QStringLiteral("en")};
    PluginRegistry registry;
    auto window = std::make_unique<MainHostWindow>(registry);
    ASSERT_TRUE(showUntilMenuBar(*window));
    const QStringList english = menuTexts(*window);
    ASSERT_EQ(english, (QStringList{QStringLiteral("Velto"), QStringLiteral("Quit Velto"), QStringLiteral("Window"),
                                    QStringLiteral("Minimize"), QStringLiteral("Close Window")}));

    // The root of the interface gives the host its texts; the home state
    // would only start after a first frame this window never paints.
    auto *root = new RootApp(window.get(), window.get(), RootApp::HomeStart::AfterFirstFrame);
    for (const QString &language : {QStringLiteral("ja"), QStringLiteral("zh_CN"), QStringLiteral("zh_TW"),
                                   QStringLiteral("en")}) {
        SCOPED_TRACE(language.toStdString());
        root->services().locale().setLanguageChoice(language);
        QStringList expected;
        for (const QString &text : english)
            expected << HostMenuTranslator::menuText(language, text);
        EXPECT_EQ(menuTexts(*window), expected);
    }
    window.reset();
}

TEST(HostMenu, WithoutAPlatformMenuBarItTakesNoRoomAndKeepsItsShortcuts)
{
    velto::testing::ensureApp(true);
    PluginRegistry registry;
    MainHostWindow window(registry);
    ASSERT_TRUE(showUntilMenuBar(window));
    ASSERT_FALSE(window.menuBar()->isNativeMenuBar()); // offscreen has none
    EXPECT_FALSE(window.menuShownInWindow());
    EXPECT_TRUE(window.menuBar()->isHidden());
    QStringList shortcuts;
    for (QAction *action : window.actions())
        shortcuts << action->shortcut().toString();
    EXPECT_EQ(shortcuts, (QStringList{QStringLiteral("Ctrl+Q"), QStringLiteral("Ctrl+M"), QStringLiteral("Ctrl+W")}));
}
