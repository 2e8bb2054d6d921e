/*
 * Lines up a back button, a title and added actions in one row. The title takes the spare width,
 * so later actions stand at the right in the order they were added.
 */
#include "app/screens/page_header.h"

#include "app/core/text_table.h"
#include "app/ui/button_factory.h"
#include "app/ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

namespace velto {

PageHeader::PageHeader(QWidget *parent)
    : QWidget(parent)
{
    m_row = new QHBoxLayout(this);
    m_row->setContentsMargins(Theme::kPadSmall, Theme::kPadSmall, Theme::kPadSmall, Theme::kPadSmall);
    m_row->setSpacing(Theme::kPadSmall);
    m_back = ButtonFactory::icon(QStringLiteral("arrow_back"), velto::tr("sub_back"), Surface::Light, this);
    m_back->setObjectName(QStringLiteral("backButton"));
    m_title = new QLabel(this);
    m_title->setFont(Theme::font(TextRole::Title));
    QPalette pal = m_title->palette();
    pal.setColor(QPalette::WindowText, Theme::text());
    m_title->setPalette(pal);
    m_title->setMinimumWidth(0);
    // Ignored keeps a long title from widening the header: the label takes whatever width is left,
    // and the tooltip set with each title holds the full text.
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_row->addWidget(m_back);
    m_row->addWidget(m_title, 1);
    connect(m_back, &QToolButton::clicked, this, &PageHeader::backRequested);
}

void PageHeader::setTitle(const QString &title)
{
    m_title->setText(title);
    m_title->setToolTip(title);
}

void PageHeader::addAction(QWidget *action)
{
    m_row->addWidget(action);
}

void PageHeader::retranslate()
{
    // Only the button's text is renewed; the title belongs to the caller, who sets it again
    // through setTitle().
    ButtonFactory::setIconTooltip(m_back, velto::tr("sub_back"));
}

} // namespace velto
