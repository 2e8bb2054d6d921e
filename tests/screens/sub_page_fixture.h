#pragma once

// Shared by the subscription page ui tests: the screens' window with stored
// groups, share links, snack bar checks and screenshots.

#include "app/core/locale_controller.h"
#include "app/core/text_table.h"
#include "app/shell/app_services.h"
#include "app/platform/clock.h"
#include "app/subscriptions/subscription_fetcher.h"
#include "app/subscriptions/subscription_parser.h"
#include "app/subscriptions/subscription_store.h"
#include "app/ui/modal_dialog.h"
#include "app/ui/navigator.h"
#include "app/shell/root_app.h"
#include "app/ui/snack_bar.h"
#include "app/ui/theme.h"
#include "screens/screen_test_fixture.h"

#include <QAbstractButton>
#include <QTcpServer>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace subtest {

using namespace velto;
using velto::testing::spinEventLoop;
using velto::testing::waitUntil;
using velto::testing::awaitOutcome;
using velto::testing::PageOutcome;
using velto::testing::screenshotsDir;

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

// A loopback port nothing listens on.
inline quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

class SubPageTest : public velto::testing::ScreenTest {
protected:
    void SetUp() override
    {
        ScreenTest::SetUp();
        // Fetches never look for the local proxy on the application's port.
        noEngine.emplace();
        QObject::connect(root->snackBars(), &SnackBarQueue::shown, [this](const QString &t) { snacks << t; });
    }
    void TearDown() override
    {
        // Work still running (fetches, probes) ends before the next test.
        spinEventLoop(std::chrono::milliseconds(50));
        ScreenTest::TearDown();
        noEngine.reset();
    }

    // The store of the test's own services: the pages under test are made
    // with it.
    SubscriptionStore &subscriptions() const { return services->subscriptions(); }
    void store(const SubscriptionGroupList &groups) const { subscriptions().writeStoredSubscriptions(groups); }
    SubscriptionGroupList stored() const { return subscriptions().readStoredSubscriptions(); }

    // The engine service the pages under test work with (it starts none).
    EngineService &engine() const { return noEngine->engine(); }
    // Fetches in these tests talk to a loopback server; nothing waits long.
    // The pages are made with these.
    const SubscriptionFetchLimits fetchLimits{SubscriptionDownloadLimits{std::chrono::milliseconds(1500),
                                                                         std::chrono::milliseconds(1500),
                                                                         std::chrono::milliseconds(1500)},
                                              std::chrono::milliseconds(50)};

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
        const QString file = screenshotsDir() + QLatin1Char('/') + name + QStringLiteral(".png");
        EXPECT_TRUE(window->grab().save(file)) << file.toStdString();
        (void)page;
    }

    QStringList snacks;
    std::optional<velto::testing::NoEngineListening> noEngine;
};

} // namespace subtest
