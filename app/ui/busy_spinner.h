#pragma once

#include <QColor>
#include <QWidget>

class QVariantAnimation;

namespace velto {

// A small indeterminate progress spinner: a 90-degree arc turning once a
// second. It turns only while visible.
class BusySpinner : public QWidget {
    Q_OBJECT
public:
    explicit BusySpinner(QWidget *parent = nullptr, int size = 0, QColor colour = QColor());

    void setColour(const QColor &colour);
    QColor colour() const { return m_colour; }
    bool isSpinning() const;

    QSize sizeHint() const override { return QSize(m_size, m_size); }

    // Paints one spinner frame (shared with spinners drawn inside controls).
    static void paintArc(QPainter &painter, const QRectF &rect, qreal angleDegrees, const QColor &colour);
    // The endless turn of a spinner drawn in `target`, not started: each
    // step writes the angle to `*angleDegrees` (a member of target) and
    // repaints target.
    static QVariantAnimation *makeTurn(QWidget *target, qreal *angleDegrees);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_size;
    QColor m_colour;
    qreal m_angle = 0;
    QVariantAnimation *m_turn = nullptr;
};

} // namespace velto
