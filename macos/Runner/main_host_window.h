#pragma once

#include <QMainWindow>
#include <QSize>
#include <memory>

class QMenu;

namespace Ui {
class MainHostWindow;
} // namespace Ui

namespace velto {
class PluginHost;
} // namespace velto

// The application's window as its interface file describes it (size, minimum
// size, title, the menu's actions). The menu bar is made after the window's
// first frame: making one loads the style's icons, and with them every
// image-format plugin, which the first frame does not need; the actions and
// their shortcuts are on the window from the start. The menu's texts are asked of Qt's translators
// again on every LanguageChange, so they follow the interface language the
// application sets; the menu bar shows only where the platform draws it
// outside the window. Setting it up registers the host's native plugins
// with the application's registry; the application then puts its own content
// in the window and the window keeps its own frame.
class MainHostWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainHostWindow(velto::PluginHost &registry, QWidget *parent = nullptr);
    ~MainHostWindow() override;

    void setVisible(bool visible) override;
    // Whether the menu bar takes room inside the window (never where the
    // platform has a menu bar of its own; never on a platform without one).
    bool menuShownInWindow() const;

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildMenuBar();
    void retranslateMenus();

    std::unique_ptr<Ui::MainHostWindow> m_ui;
    QMenu *m_menuApplication = nullptr;
    QMenu *m_menuWindow = nullptr;
    bool m_menuBarRequested = false;
    QSize m_frameSize;
    bool m_frameKept = false;
};
