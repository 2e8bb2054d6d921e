/*
 * Sets up the main window around a page stack and keeps its texts in the current language. The
 * constructor registers the instance for current(), applies the theme, puts the home page at the
 * bottom of the stack and runs rebuild(), which runs again whenever LocaleController reports a
 * change. Pages are retranslated in place, so they keep their state.
 */
#include "app/ui/root_app.h"

#include "app/core/locale_controller.h"
#include "app/home/placeholder_home.h"

#include <QApplication>
#include <QMainWindow>
#include <QPalette>
#include <QStackedWidget>
#include <QStyleFactory>

namespace velto {

namespace {
QPointer<RootApp> &currentSlot()
{
    // A QPointer turns null when the RootApp is destroyed, so current() never returns a dangling
    // pointer; a newer instance replaces an older one.
    static QPointer<RootApp> slot;
    return slot;
}
} // namespace

void applyLightTheme()
{
    // One light theme for light and dark system appearance alike.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Fusion draws from the palette, whereas a native style may ignore some of its roles.
    QPalette p;
    p.setColor(QPalette::Window, QColor(0xF6, 0xF7, 0xFB));
    p.setColor(QPalette::WindowText, QColor(0x1C, 0x1B, 0x1F));
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, QColor(0xEE, 0xF0, 0xF6));
    p.setColor(QPalette::Text, QColor(0x1C, 0x1B, 0x1F));
    p.setColor(QPalette::Button, QColor(0xFF, 0xFF, 0xFF));
    p.setColor(QPalette::ButtonText, QColor(0x1C, 0x1B, 0x1F));
    p.setColor(QPalette::Highlight, QColor(0x3F, 0x51, 0xB5));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, Qt::white);
    p.setColor(QPalette::ToolTipText, QColor(0x1C, 0x1B, 0x1F));
    p.setColor(QPalette::PlaceholderText, QColor(0x79, 0x74, 0x7E));
    QApplication::setPalette(p);
}

RootApp::RootApp(QMainWindow *window, QObject *parent)
    : QObject(parent), m_window(window)
{
    currentSlot() = this;
    applyLightTheme();
    m_stack = new QStackedWidget(window);
    m_home = new PlaceholderHome(m_stack);
    // Added first, so home has index 0, which popPage() never removes.
    m_stack->addWidget(m_home);
    window->setCentralWidget(m_stack);
    window->setWindowTitle(QStringLiteral("Velto"));
    connect(&LocaleController::instance(), &LocaleController::changed, this, &RootApp::rebuild);
    rebuild();
}

RootApp *RootApp::current()
{
    return currentSlot();
}

void RootApp::pushPage(QWidget *page)
{
    m_stack->addWidget(page);
    m_stack->setCurrentWidget(page);
    // Retranslatable is no QObject, hence dynamic_cast. rebuild() reaches pages on the stack
    // alone, so a page made earlier gets its current texts here.
    if (auto *r = dynamic_cast<Retranslatable *>(page))
        r->retranslateUi();
}

void RootApp::popPage()
{
    if (m_stack->count() <= 1)
        return;
    QWidget *top = m_stack->widget(m_stack->count() - 1);
    m_stack->removeWidget(top);
    // removeWidget leaves the page alive; the deferred deletion lets a page's own button pop it.
    top->deleteLater();
}

int RootApp::pageCount() const
{
    return m_stack->count();
}

void RootApp::rebuild()
{
    if (m_window)
        m_window->setWindowTitle(QStringLiteral("Velto"));
    for (int i = 0; i < m_stack->count(); ++i)
        if (auto *r = dynamic_cast<Retranslatable *>(m_stack->widget(i)))
            r->retranslateUi();
}

} // namespace velto
