#pragma once

// Shared by the subscription page ui tests: a window like the application's,
// stored groups, share links, snack bar checks and screenshots.

#include "app/core/locale_controller.h"
#include "app/core/text_table.h"
#include "app/platform/clock.h"
#include "app/subscriptions/subscription_fetcher.h"
#include "app/subscriptions/subscription_parser.h"
#include "app/subscriptions/subscription_store.h"
#include "app/ui/modal_dialog.h"
#include "app/ui/navigator.h"
#include "app/ui/root_app.h"
#include "app/ui/snack_bar.h"
#include "app/ui/theme.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QInputDevice>
#include <QMainWindow>
#include <QTcpServer>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace subtest {

using namespace velto;
using velto::testing::spinEventLoop;
using velto::testing::waitUntil;

// Shown windows register input devices in a list Qt makes on first use; make
// it before the static application object so it outlives the devices.
[[maybe_unused]] inline const bool kInputDeviceListFirst = (QInputDevice::devices(), true);

struct Outcome {
    bool done = false;
    std::optional<QVariant> value;
};

inline QCoro::Task<> collectInto(QCoro::Task<std::optional<QVariant>> task, std::shared_ptr<Outcome> out)
{
    out->value = co_await std::move(task);
    out->done = true;
}

inline std::shared_ptr<Outcome> awaitResult(QCoro::Task<std::optional<QVariant>> &&task)
{
    auto out = std::make_shared<Outcome>();
    collectInto(std::move(task), out);
    return out;
}

inline QString shotsDir()
{
    const QString dir = QStringLiteral(VELTO_BUILD_DIR "/screenshots");
    QDir().mkpath(dir);
    return dir;
}

// One share link parsed as the paste dialog would parse it.
inline NodeRecord linkNode(const std::string &link)
{
    NodeList nodes = parseSubscriptionText(link);
    EXPECT_EQ(nodes.size(), 1u) << link;
    return nodes.empty() ? NodeRecord::object() : nodes.front();
}

inline std::string trojanLink(int port, const std::string &tag, const std::string &host = "127.0.0.1")
{
    return "trojan://pw@" + host + ":" + std::to_string(port) + "?sni=" + host + "#" + tag;
}

inline SubscriptionGroup makeGroup(const QString &id, const QString &name, const QString &url, NodeList nodes,
                                   bool enabled = true)
{
    SubscriptionGroup g;
    g.id = id;
    g.name = name;
    g.url = url;
    g.enabled = enabled;
    g.nodes = std::move(nodes);
    g.allowInsecureHttp = true;
    return g;
}

inline SubscriptionGroupList stored()
{
    return readStoredSubscriptions();
}

// A loopback port nothing listens on.
inline quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

class SubPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto::testing::ensureApp(true);
        LocaleController::instance().setLanguageChoiceSilently(QStringLiteral("en"));
        window = std::make_unique<QMainWindow>();
        window->resize(Theme::kWindowDefault);
        root = new RootApp(window.get(), window.get());
        window->show();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        QObject::connect(root->snackBars(), &SnackBarQueue::shown, [this](const QString &t) { snacks << t; });
        // Fetches in these tests talk to a loopback server; nothing waits long.
        setSubscriptionLimitsForTesting(SubscriptionDownloadLimits{std::chrono::milliseconds(1500),
                                                                   std::chrono::milliseconds(1500),
                                                                   std::chrono::milliseconds(1500)},
                                        std::chrono::milliseconds(50));
    }
    void TearDown() override
    {
        // Work still running (fetches, probes) ends before the next test.
        spinEventLoop(std::chrono::milliseconds(50));
        window.reset();
        spinEventLoop(std::chrono::milliseconds(20));
        resetSubscriptionLimitsForTesting();
        Clock::resetForTesting();
        LocaleController::instance().setLanguageChoiceSilently(QStringLiteral("system"));
    }

    static void store(const SubscriptionGroupList &groups) { writeStoredSubscriptions(groups); }

    // Waits until a snack bar with `text` has been shown; those before it
    // are let go at once.
    bool sawSnack(const QString &text, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        return waitUntil(
            [&] {
                if (snacks.contains(text))
                    return true;
                if (root->snackBars()->isShowing())
                    root->snackBars()->expireCurrent();
                return false;
            },
            limit);
    }

    ModalDialog *openDialog()
    {
        ModalDialog *dialog = nullptr;
        waitUntil([&] {
            dialog = qobject_cast<ModalDialog *>(ModalOverlay::topmost(window.get()));
            return dialog && dialog->progress() >= 1.0;
        });
        return dialog;
    }

    // Every visible pressable control of `page` has a name a screen reader
    // can read.
    static void expectAccessibleNames(QWidget *page)
    {
        for (QAbstractButton *button : page->findChildren<QAbstractButton *>()) {
            if (!button->isVisibleTo(page))
                continue;
            EXPECT_FALSE(button->accessibleName().isEmpty() && button->text().isEmpty())
                << button->metaObject()->className() << " " << button->objectName().toStdString();
        }
    }

    void grab(QWidget *page, const QString &name)
    {
        spinEventLoop(std::chrono::milliseconds(60));
        const QString file = shotsDir() + QLatin1Char('/') + name + QStringLiteral(".png");
        EXPECT_TRUE(window->grab().save(file)) << file.toStdString();
        (void)page;
    }

    velto::testing::TempPreferences prefs;
    std::unique_ptr<QMainWindow> window;
    RootApp *root = nullptr;
    QStringList snacks;
};

} // namespace subtest
