#pragma once

// A window with the root of the interface for the management screens'
// widget tests: pushing pages and collecting their results, the open sheet
// or dialog, snack bars, accessible names and screenshots.

#include "app/control_plane/account_identity.h"
#include "app/core/locale_controller.h"
#include "app/platform/clock.h"
#include "app/platform/credential_store.h"
#include "app/platform/deployment.h"
#include "app/ui/modal_overlay.h"
#include "app/ui/navigator.h"
#include "app/shell/app_services.h"
#include "app/shell/root_app.h"
#include "app/ui/snack_bar.h"
#include "app/ui/theme.h"
#include "support/async_test.h"
#include "support/dev_service_fixture.h"
#include "support/loopback_ports.h"
#include "support/test_environment.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QInputDevice>
#include <QMainWindow>
#include <QTabBar>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace velto::testing {

// Shown windows register input devices in a list Qt makes on first use; it
// must outlive the static application object.
[[maybe_unused]] inline const bool kInputDeviceListFirst = (QInputDevice::devices(), true);

// What a page, sheet or dialog handed back, collected by a coroutine running
// on its own.
struct PageOutcome {
    bool done = false;
    std::optional<QVariant> value;
};

inline QCoro::Task<> collectOutcome(QCoro::Task<std::optional<QVariant>> task, std::shared_ptr<PageOutcome> out)
{
    out->value = co_await std::move(task);
    out->done = true;
}

inline std::shared_ptr<PageOutcome> awaitOutcome(QCoro::Task<std::optional<QVariant>> &&task)
{
    auto out = std::make_shared<PageOutcome>();
    collectOutcome(std::move(task), out);
    return out;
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

namespace detail {
inline QString accessibleName(QWidget *widget)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(QAccessible::Name).trimmed() : QString();
}
inline QString describe(QWidget *widget)
{
    return QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char('/') + widget->objectName();
}
} // namespace detail

// Every visible control below `root` that can be pressed, without a name a
// screen reader can read: buttons (the kit's tiles, chips and switches are
// buttons too), combo boxes, the tabs of tab bars, and any other widget
// that takes clicks, which the look marks with the pointing hand.
inline QStringList unnamedControls(QWidget *root)
{
    QStringList missing;
    for (QWidget *widget : root->findChildren<QWidget *>()) {
        if (!widget->isVisible())
            continue;
        if (auto *tabs = qobject_cast<QTabBar *>(widget)) {
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(tabs);
            for (int i = 0; iface && i < iface->childCount(); ++i) {
                QAccessibleInterface *tab = iface->child(i);
                if (tab && tab->role() == QAccessible::PageTab && tab->text(QAccessible::Name).trimmed().isEmpty())
                    missing << detail::describe(tabs) + QStringLiteral("#tab") + QString::number(i);
            }
            continue;
        }
        const bool pressable = qobject_cast<QAbstractButton *>(widget) || qobject_cast<QComboBox *>(widget)
            || (widget->testAttribute(Qt::WA_SetCursor) && widget->cursor().shape() == Qt::PointingHandCursor);
        if (pressable && detail::accessibleName(widget).isEmpty())
            missing << detail::describe(widget);
    }
    return missing;
}

// The widget application must exist before a fixture's members (the local
// service would otherwise make a plain core application first).
struct WidgetApplicationFirst {
    WidgetApplicationFirst() { ensureApp(true); }
};

// Points the deployment's control plane and resolvers at a loopback port
// that refuses at once: what the home state behind the screens asks fails
// at once, and never reaches a service some other program runs on the
// profile's fixed ports. A fixture's own local service, made after this,
// points them at itself.
class RefusedServices {
public:
    RefusedServices()
    {
        DeploymentValues values = deployment();
        const std::string hostPort = "127.0.0.1:" + std::to_string(m_port.port());
        values.controlPlaneBases = {"https://" + hostPort, "https://" + hostPort};
        values.manifestUrl = "https://" + hostPort + "/manifest.json";
        values.dohResolvers = {hostPort};
        values.remoteResolver = "https://" + hostPort + "/dns-query";
        setDeploymentForTesting(values);
    }
    ~RefusedServices() { resetDeploymentForTesting(); }
    RefusedServices(const RefusedServices &) = delete;
    RefusedServices &operator=(const RefusedServices &) = delete;

private:
    RefusingPort m_port;
};

// A window with the root of the interface, as the application makes it.
class ScreenTest : public ::testing::Test, private WidgetApplicationFirst {
protected:
    // What the home state behind the root does. Loaded: it loads the
    // identity (already loaded here) and goes on with its requests, for the
    // screens that show the account. Quiet: its credential store cannot be
    // read, so it stops at its first step and sends nothing, for tests of
    // the kit and of dialogs that need no account.
    enum class HomeBehind { Loaded, Quiet };
    explicit ScreenTest(HomeBehind behind = HomeBehind::Loaded) : m_behind(behind) {}

    void SetUp() override
    {
        ensureApp(true);
        // The test's own services: their language is the one the screens
        // are read in, their identity the account the screens show.
        services = std::make_unique<AppServices>();
        if (m_behind == HomeBehind::Loaded) {
            // In memory: the platform keychain would make every page wait
            // for its time limit.
            CredentialStore::useMemoryForTesting(true);
            // Loaded before the root: the home state's own load then finds
            // it and nothing on the screens changes under a test (the
            // identity label, for one, is part of texts the tests read).
            runTask(identity().loadIdentity());
        } else {
            CredentialStore::useMemoryForTesting(false);
        }
        locale().setLanguageChoiceSilently(QStringLiteral("en"));
        window = std::make_unique<QMainWindow>();
        window->resize(Theme::kWindowDefault);
        root = new RootApp(window.get(), window.get(), RootApp::HomeStart::Now, services.get());
        window->show();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    void TearDown() override
    {
        window.reset();
        spinEventLoop(std::chrono::milliseconds(30));
        // What the home state and the screens left under way (a verification,
        // a node fetch) runs on the services' identity: it ends before they go.
        waitForBackgroundWork();
        Clock::resetForTesting();
        services.reset();
    }

    LocaleController &locale() const { return services->locale(); }
    AccountIdentity &identity() const { return services->identity(); }
    Navigator *nav() const { return root->navigator(); }
    QWidget *host() const { return root->overlayHost(); }

    std::shared_ptr<PageOutcome> push(QWidget *page)
    {
        auto out = std::make_shared<PageOutcome>();
        collectOutcome(nav()->pushForResult(page), out);
        EXPECT_TRUE(waitUntil([&] { return nav()->top() == page && page->isVisible(); }));
        return out;
    }

    // Lays out what is shown now: the layout requests Qt has posted are
    // handled at once, so geometry read after this is final.
    static void settleLayouts()
    {
        for (int round = 0; round < 4; ++round)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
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

    // Every visible control of the window that can be pressed, without an
    // accessible name.
    QStringList unnamedControls() const { return testing::unnamedControls(window.get()); }
    // The message on screen is let go until `text` shows.
    bool waitForSnack(const QString &text, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        return waitUntil(
            [&] {
                if (snackText() == text)
                    return true;
                if (root->snackBars()->isShowing())
                    root->snackBars()->expireCurrent();
                return false;
            },
            limit);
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
    RefusedServices refused;
    std::unique_ptr<AppServices> services; // outlives the window and the root on it
    std::unique_ptr<QMainWindow> window;
    RootApp *root = nullptr;

private:
    HomeBehind m_behind;
};

} // namespace velto::testing
