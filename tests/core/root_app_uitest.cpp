/*
 * Starts the app's root widget inside a window, switches the language from English to Japanese,
 * and checks that the shown texts change while the home screen widget and the window title stay
 * the same. It then pushes and pops pages to check that the home screen cannot be popped.
 */
#include "app/core/locale_controller.h"
#include "app/core/root_app.h"
#include "support/test_environment.h"

#include <QApplication>
#include <QCoroTask>
#include <QLabel>
#include <QMainWindow>
#include <gtest/gtest.h>

using namespace velto;

namespace {

QStringList visibleTexts(QWidget *root)
{
    QStringList out;
    for (auto *label : root->findChildren<QLabel *>())
        out << label->text();
    return out;
}

} // namespace

TEST(RootApp, LanguageChangeRebuildsTextsAndKeepsTheHomeScreen)
{
    velto::testing::ensureApp(true);
    velto::testing::TempPreferences prefs;
    auto &controller = LocaleController::instance();
    controller.setLanguageChoiceSilently(QStringLiteral("en"));

    QMainWindow window;
    RootApp root(&window);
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
    // The controller is one instance for the whole process, so the choice is put back for tests
    // that run later.
    controller.setLanguageChoiceSilently(QStringLiteral("system"));
}
