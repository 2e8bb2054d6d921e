#include "app/shell/root_app.h"

#include "app/core/locale_controller.h"
#include "app/connection/home_state.h"
#include "app/home/home_page.h"
#include "app/shell/app_services.h"
#include "app/shell/host_menu_translator.h"
#include "app/shell/screen_entries.h"
#include "app/ui/icon_font.h"
#include "app/ui/logo_mark.h"
#include "app/ui/modal_overlay.h"
#include "app/ui/navigator.h"
#include "app/ui/snack_bar.h"
#include "app/ui/theme.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <QPushButton>
#include <QShortcut>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>

namespace velto {

namespace {
// A window that is never painted (started hidden, or on a display that does
// not expose it) still gets its home state started after this long.
constexpr auto kHomeStartLimit = std::chrono::milliseconds(1000);

QPointer<RootApp> &currentSlot()
{
    static QPointer<RootApp> slot;
    return slot;
}
} // namespace

void applyLightTheme()
{
    Theme::applyApplicationTheme();
}

RootApp::RootApp(QMainWindow *window, QObject *parent, HomeStart start, AppServices *services)
    : QObject(parent),
      m_window(window),
      m_ownServices(services ? nullptr : std::make_unique<AppServices>()),
      m_services(services ? services : m_ownServices.get())
{
    currentSlot() = this;
    installHomeRoutes(m_services->engine(), m_services->subscriptions());
    applyLightTheme();
    IconFont::ensureLoaded();
    m_content = new QWidget(window);
    m_content->setObjectName(QStringLiteral("rootContent"));
    auto *layout = new QVBoxLayout(m_content);
    layout->setContentsMargins(0, 0, 0, 0);
    m_stack = new QStackedWidget(m_content);
    m_stack->setObjectName(QStringLiteral("pageStack"));
    layout->addWidget(m_stack);
    m_navigator = new Navigator(m_stack, this);
    m_navigator->serveArea(m_content);
    // The one home state, created with the first frame; it outlives every
    // rebuild of the texts.
    m_homeState = new HomeState(m_services->homeStateServices(), this);
    m_home = new HomePage(*m_homeState, m_stack);
    m_stack->addWidget(m_home);
    if (start == HomeStart::Now) {
        m_homeState->initState();
    } else {
        m_homePending = true;
        QTimer::singleShot(kHomeStartLimit, this, &RootApp::startHome);
    }
    window->setCentralWidget(m_content);
    window->setWindowTitle(QStringLiteral("Velto"));
    window->setWindowIcon(LogoMark::icon());
    // The host's menu asks Qt's translators for its texts.
    m_menuTexts = new HostMenuTranslator(this);
    QCoreApplication::installTranslator(m_menuTexts);
    window->setMinimumSize(Theme::kWindowMinimum);

    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, &RootApp::handleEscape);
    qApp->installEventFilter(this);

    connect(&m_services->locale(), &LocaleController::changed, this, &RootApp::rebuild);
    rebuild();
}

void RootApp::startHome()
{
    if (!m_homePending)
        return;
    m_homePending = false;
    m_homeState->initState();
}

RootApp::~RootApp()
{
    if (qApp) {
        qApp->removeEventFilter(this);
        QCoreApplication::removeTranslator(m_menuTexts);
    }
    // The home state works with the services: it ends before services of
    // the root's own.
    delete m_homeState;
    m_homeState = nullptr;
}

RootApp *RootApp::current()
{
    return currentSlot();
}

SnackBarQueue *RootApp::snackBars() const
{
    return SnackBarQueue::of(m_content);
}

void RootApp::pushPage(QWidget *page)
{
    m_navigator->push(page);
    if (auto *r = dynamic_cast<Retranslatable *>(page))
        r->retranslateUi();
}

void RootApp::popPage()
{
    m_navigator->pop();
}

int RootApp::pageCount() const
{
    return m_navigator->depth();
}

void RootApp::rebuild()
{
    // The face first: the texts set below are measured in it.
    Theme::applyLanguageFont(currentLanguage());
    if (m_window) {
        m_window->setWindowTitle(QStringLiteral("Velto"));
        // The host's window sets its menu texts again (they come from
        // HostMenuTranslator in the new language).
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(m_window, &change);
    }
    for (int i = 0; i < m_stack->count(); ++i)
        if (auto *r = dynamic_cast<Retranslatable *>(m_stack->widget(i)))
            r->retranslateUi();
    // Sheets and dialogs that know their texts follow too.
    for (QObject *child : m_content->children())
        if (auto *r = dynamic_cast<Retranslatable *>(child))
            r->retranslateUi();
}

void RootApp::handleEscape()
{
    if (auto *overlay = ModalOverlay::topmost(m_content)) {
        overlay->dismiss();
        return;
    }
    m_navigator->back();
}

bool RootApp::eventFilter(QObject *watched, QEvent *event)
{
    // The first paint of the window: the frame reaches the display when the
    // painting that this event belongs to ends, so the home state starts on
    // the next turn of the event loop.
    if (m_homePending && event->type() == QEvent::Paint) {
        auto *widget = qobject_cast<QWidget *>(watched);
        if (widget && widget->window() == m_window)
            QTimer::singleShot(0, this, &RootApp::startHome);
    }
    // Return activates the focused control; push buttons and the kit's own
    // controls do it themselves, icon buttons do not.
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            auto *tool = qobject_cast<QToolButton *>(watched);
            if (tool && tool->window() == m_window && tool->isEnabled()) {
                tool->animateClick();
                return true;
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace velto
