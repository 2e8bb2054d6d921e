#pragma once

#include "app/ui/theme.h"

#include <QColor>
#include <QString>

class QAbstractButton;
class QPushButton;
class QToolButton;
class QWidget;

namespace velto {

// The standard buttons of the look. Every button is reachable by keyboard
// (Return or Space activates the focused one) and carries an accessible
// name: its label, or for an icon-only button its tooltip.
class ButtonFactory {
public:
    ButtonFactory() = delete;

    // Each push button says which of the standard kinds it is in this
    // property ("filled", "text", "outlined"), whatever its style sheet.
    static constexpr const char *kKindProperty = "velto_button";
    static constexpr const char *kFilled = "filled";

    static QPushButton *filled(const QString &text, Surface surface, QWidget *parent, const QColor &accent = QColor());
    static QPushButton *text(const QString &text, Surface surface, QWidget *parent, const QColor &accent = QColor());
    static QPushButton *outlined(const QString &text, Surface surface, QWidget *parent,
                                 const QColor &accent = QColor());
    // An icon-only button; `tooltip` is also its accessible name.
    static QToolButton *icon(const QString &iconName, const QString &tooltip, Surface surface, QWidget *parent,
                             const QColor &colour = QColor());

    // Sets a button's label as written: "&" stays a character (Qt would
    // take it for a shortcut mark and hide it); the accessible name follows
    // the label. The factory's buttons are made with it; use it for
    // every later change of their label (a language change).
    static void setText(QAbstractButton *button, const QString &text);
    static QString escapeMnemonic(QString text);

    // Gives a text button a leading icon in its own colour.
    static void setLeadingIcon(QPushButton *button, const QString &iconName, const QColor &colour,
                               int size = Theme::kSmallIconPx);
    // Changes an icon-only button's tooltip and accessible name together.
    static void setIconTooltip(QToolButton *button, const QString &tooltip);
};

} // namespace velto
