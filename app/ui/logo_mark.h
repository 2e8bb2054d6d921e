#pragma once

#include <QIcon>
#include <QPixmap>
#include <QWidget>

class QSvgRenderer;

namespace velto {

// Velto's logo (assets/velto_logo.svg), drawn from the vector source at any
// size and device pixel ratio. It carries its own tile, so it needs no
// background and reads the same on the light and the dark surface.
class LogoMark : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDefaultPx = 32;
    static constexpr char kResource[] = ":/velto/assets/velto_logo.svg";

    explicit LogoMark(int px = kDefaultPx, QWidget *parent = nullptr);

    void setLogoSize(int px);
    int logoSize() const { return m_px; }

    QSize sizeHint() const override { return {m_px, m_px}; }

    // The logo as an image or an icon (the window's icon).
    static QPixmap pixmap(int px, qreal devicePixelRatio = 1.0);
    static QIcon icon();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_px;
    // The logo's own reading of the source, made with it: a logo is made a
    // few times in a run and the source is small.
    QSvgRenderer *m_svg;
};

} // namespace velto
