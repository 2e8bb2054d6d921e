/*
 * Keeps the full text apart from QLabel's own text, which holds the cut form. sizeHint() measures
 * the full text, so a label that was narrowed still asks for its whole width.
 */
#include "app/screens/elided_label.h"

#include <QResizeEvent>

namespace velto {

ElidedLabel::ElidedLabel(QString text, QWidget *parent) : QLabel(parent)
{
    setFullText(text);
}

QSize ElidedLabel::sizeHint() const
{
    const QMargins m = contentsMargins();
    return QSize(fontMetrics().horizontalAdvance(m_full) + 1 + m.left() + m.right(),
                 fontMetrics().height() + m.top() + m.bottom());
}

QSize ElidedLabel::minimumSizeHint() const
{
    return QSize(0, sizeHint().height());
}

void ElidedLabel::setFullText(const QString &text)
{
    m_full = text;
    updateGeometry();
    setToolTip(m_full);
    setAccessibleName(m_full);
    fit();
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    fit();
}

void ElidedLabel::fit()
{
    // At zero width the full text goes in uncut.
    setText(width() > 0 ? fontMetrics().elidedText(m_full, Qt::ElideRight, width()) : m_full);
}

} // namespace velto
