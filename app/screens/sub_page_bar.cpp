/*
 * Lays out a one-row bar: an optional back arrow, a title that takes the spare width, and action
 * widgets appended after it. The uncut title lives in m_fullTitle while the label holds just what
 * fits, so setTitle and each resize go through elide, which cuts again from the full text.
 */
#include "app/screens/sub_page_bar.h"

#include "app/ui/button_factory.h"
#include "app/ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

namespace velto {

SubPageBar::SubPageBar(bool withBack, QWidget *parent)
    : QWidget(parent)
{
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Theme::surface());
    setPalette(pal);
    m_row = new QHBoxLayout(this);
    m_row->setContentsMargins(Theme::kPadSmall / 2, Theme::kPadSmall / 2, Theme::kPadSmall / 2, Theme::kPadSmall / 2);
    m_row->setSpacing(0);
    if (withBack) {
        m_back = ButtonFactory::icon(QStringLiteral("arrow_back"), QString(), Surface::Light, this);
        connect(m_back, &QToolButton::clicked, this, &SubPageBar::backRequested);
        m_row->addWidget(m_back);
    } else {
        // The left margin is already kPadSmall / 2, so this spacing brings the gap before the
        // title label to kPad in total.
        m_row->addSpacing(Theme::kPad - Theme::kPadSmall / 2);
    }
    m_title = new QLabel(this);
    QFont font = Theme::font(TextRole::Title);
    font.setBold(true);
    m_title->setFont(font);
    // Ignored keeps a long title from forcing the bar wider than its parent gives it.
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_title->setContentsMargins(Theme::kPadSmall, 0, Theme::kPadSmall, 0);
    m_row->addWidget(m_title, 1);
    setMinimumHeight(Theme::kRowHeightTwoLines);
}

void SubPageBar::setTitle(const QString &title)
{
    m_fullTitle = title;
    m_title->setAccessibleName(title);
    elide();
}

QString SubPageBar::title() const
{
    return m_fullTitle;
}

void SubPageBar::setBackAccessibleName(const QString &name)
{
    if (m_back)
        ButtonFactory::setIconTooltip(m_back, name);
}

void SubPageBar::addAction(QWidget *action)
{
    m_row->addWidget(action);
}

void SubPageBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    elide();
}

void SubPageBar::elide()
{
    // The label's width includes its own kPadSmall margins on both sides, so both come off; a
    // narrower label gives 0, not a negative width.
    const int width = std::max(0, m_title->width() - 2 * Theme::kPadSmall);
    m_title->setText(m_title->fontMetrics().elidedText(m_fullTitle, Qt::ElideRight, width));
}

} // namespace velto
