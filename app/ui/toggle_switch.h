#pragma once

#include <QAbstractButton>

class QPainter;

namespace velto {

// An on/off switch of the light pages: a pill track in the accent colour
// when on, grey when off, with a white thumb. The node lists paint the same
// switch inside their rows through paint().
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kWidth = 40;
    static constexpr int kHeight = 22;

    explicit ToggleSwitch(QWidget *parent = nullptr);

    QSize sizeHint() const override { return QSize(kWidth, kHeight); }

    // The switch drawn in `rect` (its size is kWidth × kHeight, centred).
    static void paint(QPainter &painter, const QRect &rect, bool on, bool enabled = true);
    static QRect placeIn(const QRect &area);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};

} // namespace velto
