#pragma once

// A home screen over a state with fake collaborators, in a window with a
// page stack, for the home screen's widget tests and screenshots.

#include "app/connection/home_state.h"
#include "app/control_plane/account_identity.h"
#include "app/core/locale_controller.h"
#include "app/core/region_catalogue.h"
#include "app/home/home_page.h"
#include "app/shell/screen_entries.h"
#include "app/subscriptions/subscription_store.h"
#include "app/ui/modal_overlay.h"
#include "app/ui/navigator.h"
#include "app/ui/theme.h"
#include "support/dev_service_fixture.h"
#include "support/home_service_fakes.h"
#include "support/test_environment.h"
#include "support/test_locale.h"

#include <QInputDevice>
#include <QMainWindow>
#include <gtest/gtest.h>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <memory>
#include <optional>

namespace velto::testing {

// The test programs' application object is a static destroyed after main;
// shown windows register input devices in a list Qt makes on first use, which
// must outlive them: make it before the application object.
[[maybe_unused]] inline const bool kInputDeviceListFirst = (QInputDevice::devices(), true);

// What the fakes saw and what they answer (HomeServiceFakes): the signed-in
// "uid-test", the custom-pool switch as stored, and a custom pool of
// `customNodes` numbered nodes.
struct HomeFakes : HomeServiceFakes {
    HomeFakes()
    {
        uidHash = QStringLiteral("uid-test");
        useCustomPool = std::nullopt;
    }
    int customNodes = 0;
};

inline HomeStateServices homeFakeServices(std::shared_ptr<HomeFakes> fakes)
{
    HomeStateServices s = HomeServiceFakes::wire(fakes);
    // The pool holds as many nodes as the test says when it is read.
    s.loadCustomPoolNodes = [fakes, read = s.loadCustomPoolNodes] {
        fakes->customPool = numberedCustomNodes(fakes->customNodes);
        return read();
    };
    s.loadCustomPoolCount = [fakes, count = s.loadCustomPoolCount] {
        fakes->customPool = numberedCustomNodes(fakes->customNodes);
        return count();
    };
    return s;
}

class HomeScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApp(true);
        // The pages the home screen opens work with an engine service of the
        // test's own that starts no engine, and with the fakes' store.
        noEngine.emplace();
        installHomeRoutes(noEngine->engine(), fakes->subscriptions);
        Theme::applyApplicationTheme(); // the kit's look, as the root applies it
        state = std::make_unique<HomeState>(homeFakeServices(fakes));
        state->regionCatalogue = builtinRegionCatalogue();
        window = std::make_unique<QMainWindow>();
        window->resize(Theme::kWindowDefault);
        // As the root of the interface lays it out: sheets and dialogs over
        // a content widget that holds the page stack.
        content = new QWidget(window.get());
        auto *layout = new QVBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
        stack = new QStackedWidget(content);
        layout->addWidget(stack);
        window->setCentralWidget(content);
        navigator = new Navigator(stack, window.get());
        navigator->serveArea(content);
        home = new HomePage(*state);
        stack->addWidget(home);
        window->show();
        settle();
    }

    void TearDown() override
    {
        window.reset();
        settle();
        state.reset();
    }

    // Lets background work and animations of the screen finish.
    static void settle() { spinEventLoop(std::chrono::milliseconds(30)); }

    // The open sheet or dialog, once it has fully slid in.
    ModalOverlay *openOverlay()
    {
        ModalOverlay *overlay = nullptr;
        waitUntil([&] {
            overlay = ModalOverlay::topmost(home);
            return overlay && overlay->progress() >= 1.0;
        });
        return overlay;
    }
    bool noOverlay()
    {
        return waitUntil([&] { return ModalOverlay::topmost(home) == nullptr; });
    }

    template<typename W>
    W *find(QWidget *root, const char *objectName)
    {
        return root ? root->findChild<W *>(QString::fromLatin1(objectName)) : nullptr;
    }

    TestLocale locale{QStringLiteral("en")};
    TempPreferences temp;
    std::optional<NoEngineListening> noEngine;
    std::shared_ptr<HomeFakes> fakes = std::make_shared<HomeFakes>();
    std::unique_ptr<HomeState> state;
    std::unique_ptr<QMainWindow> window;
    QWidget *content = nullptr;
    QStackedWidget *stack = nullptr;
    Navigator *navigator = nullptr;
    HomePage *home = nullptr;
};

} // namespace velto::testing
