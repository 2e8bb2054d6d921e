#include "macos/Runner/main_host_window.h"

#include "macos/Runner/generated_plugin_registrant.h"
#include "ui_main_host_window.h"

#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QWindow>

#include <utility>

MainHostWindow::MainHostWindow(velto::PluginHost &registry, QWidget *parent)
    : QMainWindow(parent), m_ui(std::make_unique<Ui::MainHostWindow>())
{
    m_ui->setupUi(this);
    m_frameSize = size();
    RegisterGeneratedPlugins(registry);
    // Quitting closes every window; the application ends with the last one.
    connect(m_ui->actionQuit, &QAction::triggered, qApp, &QApplication::closeAllWindows);
    connect(m_ui->actionMinimize, &QAction::triggered, this, &QWidget::showMinimized);
    connect(m_ui->actionClose, &QAction::triggered, this, &QWidget::close);
    // The menu belongs in the platform's own menu bar (macOS, or a desktop
    // that shows application menus outside the window). Where the platform
    // has none, a strip of menus inside the window would sit above the
    // application's own content in another look: it is not shown there, and
    // its shortcuts stay on the window.
    addActions({m_ui->actionQuit, m_ui->actionMinimize, m_ui->actionClose});
}

void MainHostWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (!m_menuBarRequested && windowHandle())
        windowHandle()->installEventFilter(this);
}

bool MainHostWindow::eventFilter(QObject *watched, QEvent *event)
{
    // The first expose paints and flushes the window before it returns: the
    // menu bar is made on the next turn of the event loop, after that frame.
    if (watched == windowHandle() && event->type() == QEvent::Expose && windowHandle()->isExposed()
        && !std::exchange(m_menuBarRequested, true)) {
        windowHandle()->removeEventFilter(this);
        QTimer::singleShot(0, this, &MainHostWindow::buildMenuBar);
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainHostWindow::buildMenuBar()
{
    QMenuBar *bar = menuBar();
    m_menuApplication = bar->addMenu(QString());
    m_menuApplication->setObjectName(QStringLiteral("menuApplication"));
    m_menuApplication->addAction(m_ui->actionQuit);
    m_menuWindow = bar->addMenu(QString());
    m_menuWindow->setObjectName(QStringLiteral("menuWindow"));
    m_menuWindow->addActions({m_ui->actionMinimize, m_ui->actionClose});
    retranslateMenus();
    if (!bar->isNativeMenuBar())
        bar->hide();
}

void MainHostWindow::retranslateMenus()
{
    // The same context as the interface file's texts: one translator serves both.
    if (m_menuApplication)
        m_menuApplication->setTitle(QCoreApplication::translate("MainHostWindow", "Velto"));
    if (m_menuWindow)
        m_menuWindow->setTitle(QCoreApplication::translate("MainHostWindow", "Window"));
}

void MainHostWindow::changeEvent(QEvent *event)
{
    // The application sends this when the interface language changes, with
    // a translator that knows the menu's texts in that language.
    if (event->type() == QEvent::LanguageChange) {
        m_ui->retranslateUi(this);
        retranslateMenus();
    }
    QMainWindow::changeEvent(event);
}

bool MainHostWindow::menuShownInWindow() const
{
    const auto *bar = qobject_cast<const QMenuBar *>(menuWidget());
    return bar && !bar->isNativeMenuBar() && !bar->isHidden();
}

MainHostWindow::~MainHostWindow() = default;

void MainHostWindow::setVisible(bool visible)
{
    // The content the application attaches must not decide the window's
    // size: the first showing keeps the size of the interface file.
    if (visible && !m_frameKept) {
        m_frameKept = true;
        resize(m_frameSize);
    }
    QMainWindow::setVisible(visible);
}
