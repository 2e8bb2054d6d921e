/*
 * Fits a push button's label to the width its layout gives it. set() finds or makes a helper
 * object that lives as the button's child, keeps the whole text there and writes it to the button.
 * Later resizes reach the helper through its event filter, and fit() rewrites the button's text in
 * broken lines. plain() works without the helper.
 */
#include "app/ui/button_label.h"

#include "app/ui/text_fit.h"
#include "app/ui/theme.h"

#include <QEvent>
#include <QPushButton>

namespace velto {

namespace {

constexpr int kMaxLines = 2;
// What a button may shrink to; its label wraps instead of widening the row.
constexpr int kMinimumWidth = 48;

QString escaped(QString text)
{
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace

ButtonLabel::ButtonLabel(QPushButton *button) : QObject(button), m_button(button)
{
    setObjectName(QStringLiteral("buttonLabel"));
    button->installEventFilter(this);
    button->setMinimumWidth(kMinimumWidth);
    // Preferred lets the layout go below the width the label asks for, down to the minimum set
    // above.
    QSizePolicy policy = button->sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Preferred);
    button->setSizePolicy(policy);
}

void ButtonLabel::set(QPushButton *button, const QString &text)
{
    // Found again by its object name, so a second call updates the text rather than adding another
    // event filter.
    auto *label = button->findChild<ButtonLabel *>(QStringLiteral("buttonLabel"), Qt::FindDirectChildrenOnly);
    if (!label)
        label = new ButtonLabel(button);
    label->m_text = text;
    button->setAccessibleName(text);
    button->setText(escaped(text));
    // Before its first layout the button's width means nothing.
    if (button->isVisible())
        label->fit();
}

void ButtonLabel::plain(QPushButton *button, const QString &text)
{
    button->setAccessibleName(text);
    button->setText(escaped(text));
}

bool ButtonLabel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_button && event->type() == QEvent::Resize)
        fit();
    return QObject::eventFilter(watched, event);
}

void ButtonLabel::fit()
{
    if (!m_button || m_button->width() <= kMinimumWidth)
        return;
    int room = m_button->width() - 2 * Theme::kPad;
    if (!m_button->icon().isNull())
        room -= m_button->iconSize().width() + Theme::kPadSmall;
    if (room <= 0)
        return;
    // Lines are measured on the raw text and escaped afterwards, so "A&B" is fitted as three
    // characters and set as "A&&B".
    const QString shown = escaped(TextFit::lines(m_text, m_button->font(), room, kMaxLines).join(QLatin1Char('\n')));
    if (m_button->text() != shown)
        m_button->setText(shown);
}

} // namespace velto
