#include "app/home/placeholder_page.h"

#include "app/core/text_table.h"
#include "app/ui/button_factory.h"
#include "app/ui/navigator.h"
#include "app/ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace velto {

PlaceholderPage::PlaceholderPage(const char *titleKey, QWidget *parent)
    : QWidget(parent)
{
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Theme::pageBackground());
    setPalette(pal);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(Theme::kPadSmall, Theme::kPadSmall, Theme::kPad, Theme::kPad);
    auto *bar = new QHBoxLayout;
    bar->setSpacing(Theme::kPadSmall);
    m_back = ButtonFactory::icon(QStringLiteral("arrow_back"), velto::tr("close"), Surface::Light, this);
    m_back->setObjectName(kBackButton);
    m_title = new QLabel(velto::tr(titleKey), this);
    m_title->setFont(Theme::font(TextRole::Title));
    QPalette titlePal = m_title->palette();
    titlePal.setColor(QPalette::WindowText, Theme::text());
    m_title->setPalette(titlePal);
    bar->addWidget(m_back);
    bar->addWidget(m_title, 1);
    layout->addLayout(bar);
    layout->addStretch(1);

    connect(m_back, &QToolButton::clicked, this, [this] {
        if (auto *nav = Navigator::of(this))
            nav->close(this);
    });
}

} // namespace velto
