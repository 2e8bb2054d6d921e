/*
 * Builds an otherwise empty page on the shared light frame, which supplies the title bar and the
 * column; the constructor looks the title up once, and the caller connects backButton() itself.
 */
#include "app/home/placeholder_page.h"

#include "app/core/text_table.h"
#include "app/ui/light_page_frame.h"
#include "app/ui/title_bar.h"

#include <QToolButton>
#include <QVBoxLayout>

namespace velto {

PlaceholderPage::PlaceholderPage(const char *titleKey, QWidget *parent)
    : QWidget(parent)
{
    const LightPageFrame frame = LightPageFrame::build(this);
    m_bar = frame.titleBar;
    m_bar->backButton()->setObjectName(QString::fromLatin1(kBackButton));
    m_bar->setTitle(velto::tr(titleKey));
    frame.column->addStretch(1);
}

QToolButton *PlaceholderPage::backButton() const
{
    return m_bar->backButton();
}

} // namespace velto
