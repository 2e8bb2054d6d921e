#pragma once

#include "app/subscriptions/latency_chip_content.h"

#include <QAbstractButton>
#include <QColor>

class QPainter;
class QVariantAnimation;

namespace velto {

// The latency chip of a node: "Ping" until tested, then the result in the
// colour of its band on that colour at 12 %, a spinner while a test runs.
// The node lists paint it inside their rows through paint(); the widget
// form serves single rows.
class LatencyChip : public QAbstractButton {
    Q_OBJECT
public:
    explicit LatencyChip(QWidget *parent = nullptr);

    void setContent(const LatencyChipContent &content);
    const LatencyChipContent &content() const { return m_content; }

    QSize sizeHint() const override { return sizeFor(m_content, font()); }

    static constexpr int kHeight = 26;
    static constexpr int kMinWidth = 56;
    static QColor colourOf(LatencyBand band);
    static QSize sizeFor(const LatencyChipContent &content, const QFont &font);
    // Draws the chip in `rect`; `spinnerAngle` turns the spinner.
    static void paint(QPainter &painter, const QRect &rect, const LatencyChipContent &content, const QFont &font,
                      qreal spinnerAngle);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    LatencyChipContent m_content;
    qreal m_angle = 0;
    QVariantAnimation *m_turn = nullptr;
};

} // namespace velto
