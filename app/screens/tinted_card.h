#pragma once

#include <QColor>
#include <QFrame>

namespace velto {

// A 12-px rounded card on the light surface: a fill and a border of a given
// colour and width (the banners, the account card, the order and history
// cards). Painted, not styled, so its children keep their own palettes.
class TintedCard : public QFrame {
    Q_OBJECT
public:
    explicit TintedCard(QWidget *parent = nullptr);

    void setFill(const QColor &fill);
    void setBorder(const QColor &colour, int width = 1);
    QColor borderColour() const { return m_border; }
    int borderWidth() const { return m_borderWidth; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_fill;
    QColor m_border;
    int m_borderWidth = 1;
};

} // namespace velto
