#include "macos/Runner/main_host_window.h"

#include "macos/Runner/generated_plugin_registrant.h"
#include "ui_main_host_window.h"

#include <QApplication>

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
