/*
 * Stacks a centred icon, a wrapping text and an optional button in one column. The constructor
 * places icon and text between two stretches; setAction() adds the button on its first call and
 * relabels it on later ones. paintIcon() renders the icon at construction, on a change of name and
 * on each show.
 */
#include "app/ui/fit_label.h"
#include "app/ui/empty_state.h"

#include "app/ui/button_factory.h"
#include "app/ui/icon_font.h"
#include "app/ui/label_factory.h"
#include "app/ui/theme.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velto {

EmptyState::EmptyState(const QString &iconName, QWidget *parent) : QWidget(parent), m_iconName(iconName)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(Theme::kPadLarge, Theme::kPadLarge, Theme::kPadLarge, Theme::kPadLarge);
    column->setSpacing(Theme::kPad);
    // With 2 parts below against 1 above, the content sits above the middle: of 300 px to spare,
    // 100 go above it.
    column->addStretch(1);
    m_icon = new QLabel(this);
    m_icon->setObjectName(QStringLiteral("emptyIcon"));
    m_icon->setAlignment(Qt::AlignCenter);
    column->addWidget(m_icon);
    m_text = new FitLabel(QString(), FitLabel::Mode::Wrap, 0, this);
    m_text->setFont(Theme::font(TextRole::Body));
    // FitLabel paints in the palette colour of its foreground role, so the ink is set here.
    QPalette textPalette = m_text->palette();
    textPalette.setColor(QPalette::WindowText, Theme::secondaryText());
    m_text->setPalette(textPalette);
    m_text->setObjectName(QStringLiteral("emptyText"));
    m_text->setAlignment(Qt::AlignCenter);
    column->addWidget(m_text);
    column->addStretch(2);
    paintIcon();
}

void EmptyState::setIconName(const QString &iconName)
{
    m_iconName = iconName;
    paintIcon();
}

void EmptyState::setText(const QString &text)
{
    m_text->setText(text);
}

QString EmptyState::text() const
{
    return m_text->text();
}

QPushButton *EmptyState::setAction(const QString &text, const QString &iconName)
{
    if (!m_action) {
        m_action = ButtonFactory::filled(text, Surface::Light, this);
        m_action->setObjectName(QStringLiteral("emptyAction"));
        // The cast relies on the constructor's QVBoxLayout. It holds four items at this point, so
        // the button goes in at index 3.
        auto *column = static_cast<QVBoxLayout *>(layout());
        // Under the text, above the closing stretch.
        column->insertWidget(column->count() - 1, m_action, 0, Qt::AlignHCenter);
    }
    ButtonFactory::setText(m_action, text);
    m_action->setAccessibleName(text);
    // An empty name leaves the button's present icon in place.
    if (!iconName.isEmpty())
        ButtonFactory::setLeadingIcon(m_action, iconName, Theme::textOn(Theme::colour(ThemeColour::Blue)));
    return m_action;
}

void EmptyState::showEvent(QShowEvent *event)
{
    // The window's pixel ratio is known once shown.
    paintIcon();
    QWidget::showEvent(event);
}

void EmptyState::paintIcon()
{
    m_icon->setVisible(!m_iconName.isEmpty());
    if (!m_iconName.isEmpty())
        m_icon->setPixmap(IconFont::pixmap(m_iconName, kIconPx, Theme::secondaryText(), devicePixelRatioF()));
}

} // namespace velto
