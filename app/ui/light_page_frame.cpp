/*
 * Dresses a bare page in place and returns its column, where the caller appends content below the
 * title bar.
 */
#include "app/ui/light_page_frame.h"

#include "app/ui/navigator.h"
#include "app/ui/theme.h"
#include "app/ui/title_bar.h"

#include <QVBoxLayout>

namespace velto {

LightPageFrame LightPageFrame::build(QWidget *page, bool closeOnBack)
{
    page->setAutoFillBackground(true);
    QPalette pal = page->palette();
    pal.setColor(QPalette::Window, Theme::pageBackground());
    page->setPalette(pal);

    LightPageFrame frame;
    // Installs itself on the page, which must not have a layout yet.
    frame.column = new QVBoxLayout(page);
    frame.column->setContentsMargins(0, 0, 0, 0);
    frame.column->setSpacing(0);
    frame.titleBar = new TitleBar(page);
    if (closeOnBack) {
        // The navigator is looked up on each press, so the page may be built before it has one.
        QObject::connect(frame.titleBar, &TitleBar::backRequested, page, [page] {
            if (Navigator *navigator = Navigator::of(page))
                navigator->close(page);
        });
    }
    frame.column->addWidget(frame.titleBar);
    return frame;
}

} // namespace velto
