#pragma once

// A window with the root of the interface for the management screens'
// widget tests: pushing pages and collecting their results, the open sheet
// or dialog, snack bars, accessible names and screenshots.

#include "app/control_plane/account_identity.h"
#include "app/core/locale_controller.h"
#include "app/platform/credential_store.h"
#include "app/ui/modal_overlay.h"
#include "app/ui/navigator.h"
#include "app/ui/root_app.h"
#include "app/ui/snack_bar.h"
#include "app/ui/theme.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QInputDevice>
#include <QMainWindow>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace velto::testing {

// Shown windows register input devices in a list Qt makes on first use; it
// must outlive the static application object.
[[maybe_unused]] inline const bool kInputDeviceListFirst = (QInputDevice::devices(), true);

struct PageOutcome {
    bool done = false;
    std::optional<QVariant> value;
};

inline QCoro::Task<> collectOutcome(QCoro::Task<std::optional<QVariant>> task, std::shared_ptr<PageOutcome> out)
{
    out->value = co_await std::move(task);
    out->done = true;
}

inline QString screenshotsDir()
{
    const QString dir = QStringLiteral(VELTO_BUILD_DIR "/screenshots");
    QDir().mkpath(dir);
    return dir;
}

inline const QStringList &allLanguages()
{
    static const QStringList languages = {QStringLiteral("zh_CN"), QStringLiteral("zh_TW"), QStringLiteral("en"),
                                          QStringLiteral("ja")};
    return languages;
}

class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApp(true);
        // The home state behind the root loads the identity too; the
        // platform keychain would make every page wait for its time limit.
        CredentialStore::useMemoryForTesting(true);
        AccountIdentity::resetForTesting();
        // Loaded before the root: the home state's own load then finds it
        // and nothing on the screens changes under a test (the identity
        // label, for one, is part of texts the tests read).
        runTask(AccountIdentity::instance().loadIdentity());
        LocaleController::instance().setLanguageChoiceSilently(QStringLiteral("en"));
        window = std::make_unique<QMainWindow>();
        window->resize(Theme::kWindowDefault);
        root = new RootApp(window.get(), window.get());
        window->show();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    void TearDown() override
    {
        window.reset();
        spinEventLoop(std::chrono::milliseconds(30));
        AccountIdentity::resetForTesting();
        LocaleController::instance().setLanguageChoiceSilently(QStringLiteral("system"));
    }

    Navigator *nav() const { return root->navigator(); }
    QWidget *host() const { return root->overlayHost(); }

    std::shared_ptr<PageOutcome> push(QWidget *page)
    {
        auto out = std::make_shared<PageOutcome>();
        collectOutcome(nav()->pushForResult(page), out);
        spinEventLoop(std::chrono::milliseconds(20));
        return out;
    }

    // The open sheet or dialog once it has fully come in.
    ModalOverlay *openOverlay()
    {
        ModalOverlay *overlay = nullptr;
        waitUntil([&] {
            overlay = ModalOverlay::topmost(host());
            return overlay && overlay->progress() >= 1.0;
        });
        return overlay;
    }
    bool noOverlay()
    {
        // Closed, and gone from the window (a closing layer still fades out).
        return waitUntil([&] {
            return ModalOverlay::topmost(host()) == nullptr && host()->findChildren<ModalOverlay *>().isEmpty();
        });
    }

    template<typename W = QWidget>
    static W *find(QObject *parent, const QString &name)
    {
        return parent ? parent->findChild<W *>(name) : nullptr;
    }
    static void click(QAbstractButton *button)
    {
        ASSERT_NE(button, nullptr);
        // A check box takes a click on its indicator only.
        if (button->inherits("QCheckBox"))
            button->click();
        else
            QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    }

    // Every visible control that can be pressed, without an accessible name.
    QStringList unnamedControls() const
    {
        QStringList missing;
        for (auto *button : window->findChildren<QAbstractButton *>()) {
            if (!button->isVisible())
                continue;
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(button);
            if (!iface || iface->text(QAccessible::Name).trimmed().isEmpty())
                missing << QString::fromLatin1(button->metaObject()->className()) + QLatin1Char('/')
                        + button->objectName();
        }
        return missing;
    }

    QString snackText() const { return root->snackBars()->currentText(); }
    // Every snack bar shown from now on, in order.
    std::shared_ptr<QStringList> recordSnacks()
    {
        auto shown = std::make_shared<QStringList>();
        QObject::connect(root->snackBars(), &SnackBarQueue::shown, window.get(),
                         [shown](const QString &text) { *shown << text; });
        return shown;
    }

    void shoot(const QString &name)
    {
        spinEventLoop(std::chrono::milliseconds(30));
        EXPECT_TRUE(window->grab().save(screenshotsDir() + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

    TempPreferences prefs;
    std::unique_ptr<QMainWindow> window;
    RootApp *root = nullptr;
};

} // namespace velto::testing
