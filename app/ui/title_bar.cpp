/*
 * Lays out a page's top bar as one row of back button, stretching title and appended actions. The
 * bar does not navigate: a click on the arrow is passed on as backRequested, and the page decides
 * what follows.
 */
#include "app/ui/title_bar.h"

#include "app/core/text_table.h"
#include "app/ui/button_factory.h"
#include "app/ui/fit_label.h"
#include "app/ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

#include <algorithm>

namespace velto {

TitleBar::TitleBar(QWidget *parent)
    : QWidget(parent)
{
    setAutoFillBackground(true);
    // Changes a copy of the inherited palette, so only the Window colour, which the automatic fill
    // paints, differs from the parent's.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Theme::surface());
    setPalette(pal);
    setMinimumHeight(Theme::kRowHeightTwoLines);

    m_row = new QHBoxLayout(this);
    m_row->setContentsMargins(Theme::kPadSmall / 2, Theme::kPadSmall / 2, Theme::kPadSmall / 2, Theme::kPadSmall / 2);
    m_row->setSpacing(0);
    m_back = ButtonFactory::icon(QStringLiteral("arrow_back"), velto::tr("sub_back"), Surface::Light, this);
    m_back->setObjectName(QString::fromLatin1(kBackButton));
    connect(m_back, &QToolButton::clicked, this, &TitleBar::backRequested);
    m_row->addWidget(m_back);

    m_title = new FitLabel(QString(), FitLabel::Mode::Elide, 1, this);
    m_title->setObjectName(QStringLiteral("pageTitle"));
    m_title->setFont(Theme::font(TextRole::Title));
    QPalette titlePal = m_title->palette();
    titlePal.setColor(QPalette::WindowText, Theme::text());
    m_title->setPalette(titlePal);
    // The label takes what the actions leave and elides the title to it.
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_title->setContentsMargins(Theme::kPadSmall, 0, Theme::kPadSmall, 0);
    // The title is the only item here with a stretch factor, so it takes the spare width and
    // pushes later actions to the trailing edge.
    m_row->addWidget(m_title, 1);
}

void TitleBar::setTitle(const QString &title)
{
    m_fullTitle = title;
    m_title->setAccessibleName(title);
    m_title->setToolTip(title);
    m_title->setText(title);
}

void TitleBar::addAction(QWidget *action)
{
    action->setParent(this);
    m_row->addWidget(action);
}

void TitleBar::retranslate()
{
    // Only the arrow's text is renewed; a translated title has to come in through setTitle.
    ButtonFactory::setIconTooltip(m_back, velto::tr("sub_back"));
}

} // namespace velto
