/*
 * Builds push buttons and icon buttons with their style, cursor and focus policy set. The three
 * text kinds share makeButton and differ in their style sheet and the kind string stored as a
 * property. Labels pass through an ampersand escape, while an icon button takes its accessible
 * name from the tooltip. The static setters also work on a finished button, so later changes get
 * the same handling.
 */
#include "app/ui/button_factory.h"

#include "app/ui/icon_font.h"

#include <QPushButton>
#include <QToolButton>

namespace velto {

namespace {
QPushButton *makeButton(const QString &text, QWidget *parent, const QString &style, const char *kind)
{
    auto *button = new QPushButton(parent);
    button->setProperty(ButtonFactory::kKindProperty, QString::fromLatin1(kind));
    ButtonFactory::setText(button, text);
    button->setStyleSheet(style);
    // In a dialog, Enter then presses this button while it has the focus.
    button->setAutoDefault(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}
} // namespace

QPushButton *ButtonFactory::filled(const QString &text, Surface surface, QWidget *parent, const QColor &accent)
{
    return makeButton(text, parent, Theme::filledButtonStyle(surface, accent), kFilled);
}

QPushButton *ButtonFactory::text(const QString &text, Surface surface, QWidget *parent, const QColor &accent)
{
    return makeButton(text, parent, Theme::textButtonStyle(surface, accent), "text");
}

QPushButton *ButtonFactory::outlined(const QString &text, Surface surface, QWidget *parent, const QColor &accent)
{
    return makeButton(text, parent, Theme::outlinedButtonStyle(surface, accent), "outlined");
}

QToolButton *ButtonFactory::icon(const QString &iconName, const QString &tooltip, Surface surface, QWidget *parent,
                                 const QColor &colour)
{
    auto *button = new QToolButton(parent);
    // An invalid colour, such as a default QColor, falls back to the surface's text colour.
    const QColor c = colour.isValid() ? colour : Theme::textOn(surface);
    button->setIcon(IconFont::icon(iconName, Theme::kIconPx, c));
    button->setIconSize(QSize(Theme::kIconPx, Theme::kIconPx));
    button->setStyleSheet(Theme::iconButtonStyle(surface));
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setAutoRaise(true);
    button->setProperty("velto_icon", iconName);
    setIconTooltip(button, tooltip);
    return button;
}

QString ButtonFactory::escapeMnemonic(QString text)
{
    // Qt takes a single ampersand in a button's text as a shortcut marker and does not draw it. "A
    // & B" becomes "A && B" and shows as "A & B". Pass raw text: escaping twice would show two.
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

void ButtonFactory::setText(QAbstractButton *button, const QString &text)
{
    // The accessible name follows the text by itself ("&&" reads as "&").
    button->setText(escapeMnemonic(text));
}

void ButtonFactory::setLeadingIcon(QPushButton *button, const QString &iconName, const QColor &colour, int size)
{
    button->setIcon(IconFont::icon(iconName, size, colour));
    button->setIconSize(QSize(size, size));
    button->setProperty("velto_icon", iconName);
}

void ButtonFactory::setIconTooltip(QToolButton *button, const QString &tooltip)
{
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
}

} // namespace velto
