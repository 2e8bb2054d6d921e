/*
 * Draws a faint ring with a brighter arc, turned by an endless animation that writes the angle and
 * asks for a repaint. Showing the widget starts the animation and hiding it stops it. The static
 * makeTurn and paintArc work on the caller's own angle, so another control can draw the same
 * spinner without holding this widget.
 */
#include "app/ui/busy_spinner.h"

#include "app/ui/theme.h"

#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>

namespace velto {

BusySpinner::BusySpinner(QWidget *parent, int size, QColor colour)
    : QWidget(parent), m_size(size > 0 ? size : Theme::kSpinnerPx),
      m_colour(colour.isValid() ? colour : Theme::colour(ThemeColour::Blue))
{
    setObjectName(QStringLiteral("busySpinner"));
    setFixedSize(m_size, m_size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_turn = makeTurn(this, &m_angle);
}

QVariantAnimation *BusySpinner::makeTurn(QWidget *target, qreal *angleDegrees)
{
    // The target is both parent and connection context, so the animation ends with it. The angle
    // must live as long, since each step writes through the pointer.
    auto *turn = new QVariantAnimation(target);
    turn->setStartValue(0.0);
    turn->setEndValue(360.0);
    turn->setDuration(int(Theme::kSpinnerTurn.count()));
    turn->setLoopCount(-1);
    QObject::connect(turn, &QVariantAnimation::valueChanged, target, [target, angleDegrees](const QVariant &v) {
        *angleDegrees = v.toReal();
        target->update();
    });
    return turn;
}

void BusySpinner::setColour(const QColor &colour)
{
    m_colour = colour;
    update();
}

bool BusySpinner::isSpinning() const
{
    return m_turn->state() == QAbstractAnimation::Running;
}

void BusySpinner::paintArc(QPainter &painter, const QRectF &rect, qreal angleDegrees, const QColor &colour)
{
    const qreal side = std::min(rect.width(), rect.height());
    // A ninth of the shorter side, at least 2 px: side 36 gives 4, side 12 gives 2.
    const qreal pen = std::max<qreal>(2.0, side / 9.0);
    // A stroke is centred on its path, so half a pen of inset keeps the ring within rect.
    const QRectF square(rect.center().x() - side / 2 + pen / 2, rect.center().y() - side / 2 + pen / 2,
                        side - pen, side - pen);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Theme::withAlpha(colour, 0.2), pen));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(square);
    painter.setPen(QPen(colour, pen, Qt::SolidLine, Qt::RoundCap));
    // Qt counts angles counter-clockwise in 1/16 degree; turn clockwise.
    painter.drawArc(square, int((90 - angleDegrees) * 16), -Theme::kRingArcDegrees * 16);
    painter.restore();
}

void BusySpinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintArc(p, QRectF(rect()), m_angle, m_colour);
}

void BusySpinner::showEvent(QShowEvent *event)
{
    m_turn->start();
    QWidget::showEvent(event);
}

void BusySpinner::hideEvent(QHideEvent *event)
{
    m_turn->stop();
    QWidget::hideEvent(event);
}

} // namespace velto
