/*
 * Climbs from a widget to its window and prefers a main window's central widget; a null widget
 * gives null.
 */
#include "app/ui/overlay_host.h"

#include <QMainWindow>
#include <QWidget>

namespace velto {

QWidget *OverlayHost::of(QWidget *anyWidgetInWindow)
{
    if (!anyWidgetInWindow)
        return nullptr;
    QWidget *window = anyWidgetInWindow->window();
    if (auto *main = qobject_cast<QMainWindow *>(window); main && main->centralWidget())
        return main->centralWidget();
    return window;
}

} // namespace velto
