#include "app/ui/mono_text_box.h"

#include "app/ui/theme.h"

#include <QResizeEvent>
#include <QTextDocument>

#include <cmath>
#include <memory>

namespace velto {

MonoTextBox::MonoTextBox(QWidget *parent) : QTextEdit(parent)
{
    setReadOnly(true);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setFont(Theme::font(TextRole::Monospace));
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFocusPolicy(Qt::ClickFocus);
    document()->setDocumentMargin(0);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, Theme::text());
    setPalette(pal);
    viewport()->setAutoFillBackground(false);
    // The layout gives it the height of its lines at the width it has
    // (heightForWidth). Not a fixed height set from a resize: the box's own
    // resize handling runs while it lays out its viewport, and a height
    // changed from there leaves the viewport at the old one.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void MonoTextBox::setText(const QString &text)
{
    if (toPlainText() == text)
        return;
    setPlainText(text);
    updateGeometry();
}

int MonoTextBox::heightForWidth(int width) const
{
    std::unique_ptr<QTextDocument> doc(document()->clone());
    doc->setTextWidth(std::max(1, width));
    return int(std::ceil(doc->size().height())) + 2;
}

QSize MonoTextBox::sizeHint() const
{
    return QSize(200, heightForWidth(200));
}

QSize MonoTextBox::minimumSizeHint() const
{
    return QSize(40, heightForWidth(width() > 0 ? width() : 200));
}

void MonoTextBox::resizeEvent(QResizeEvent *event)
{
    QTextEdit::resizeEvent(event);
    // A new width may need another number of lines.
    if (event->size().width() != event->oldSize().width())
        updateGeometry();
}

} // namespace velto
