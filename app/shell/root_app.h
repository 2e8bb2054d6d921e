#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

#include "app/ui/retranslatable.h"

class QMainWindow;
class QStackedWidget;
class QWidget;

namespace velto {

class AppServices;
class HomeState;
class HostMenuTranslator;
class Navigator;
class SnackBarQueue;

// The root of the interface: owns the main window's content, a navigation
// stack whose first page is the home screen, with the layer of bottom sheets
// and dialogs and the snack bars over it; applies the light theme and the
// title, and rebuilds every visible text when the language changes.
// Escape closes the topmost sheet or dialog (when it may be dismissed), else
// goes back one page; Return activates the focused control.
class RootApp : public QObject {
    Q_OBJECT
public:
    // When the home state starts its work (loading the settings, the
    // identity from the credential store, the streams): at once, or once the
    // window has painted its first frame, so that the program's start is not
    // held up by work the first frame does not show.
    enum class HomeStart { Now, AfterFirstFrame };

    // `services` are the application's and outlive the root; without them
    // (tests) the root builds and owns services of its own.
    explicit RootApp(QMainWindow *window, QObject *parent = nullptr, HomeStart start = HomeStart::Now,
                     AppServices *services = nullptr);
    ~RootApp() override;

    QMainWindow *window() const { return m_window; }
    QWidget *homeScreen() const { return m_home; }
    HomeState *homeState() const { return m_homeState; }
    AppServices &services() const { return *m_services; }
    Navigator *navigator() const { return m_navigator; }
    // The widget sheets, dialogs and snack bars lie over.
    QWidget *overlayHost() const { return m_content; }
    SnackBarQueue *snackBars() const;

    // Page routes: push a page over the current one; pop returns to the one
    // below (the home screen is never popped).
    void pushPage(QWidget *page);
    void popPage();
    int pageCount() const;

    // Re-runs the text setup of every screen (language change).
    void rebuild();

    // Escape: the topmost sheet or dialog first, else back one page.
    void handleEscape();

    static RootApp *current();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void startHome();

    QMainWindow *m_window = nullptr; // owns this object
    std::unique_ptr<AppServices> m_ownServices;
    AppServices *m_services = nullptr;
    bool m_homePending = false;
    QWidget *m_content = nullptr;
    QStackedWidget *m_stack = nullptr;
    QWidget *m_home = nullptr;
    HomeState *m_homeState = nullptr;
    Navigator *m_navigator = nullptr;
    HostMenuTranslator *m_menuTexts = nullptr;
};

// The light theme of the whole application, whatever the system appearance.
void applyLightTheme();

} // namespace velto
