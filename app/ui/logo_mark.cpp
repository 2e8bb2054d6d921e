/*
 * Renders one SVG resource two ways: the widget repaints from a renderer it keeps, while the
 * static image makers load one per call and share a drawing helper.
 */
#include "app/ui/logo_mark.h"

#include <QPainter>
#include <QSvgRenderer>

namespace velto {

namespace {
QPixmap drawn(QSvgRenderer &svg, int px, qreal devicePixelRatio)
{
    // Sized in device pixels: 32 at ratio 1.5 gives 48 by 48, while painting below stays in
    // logical units.
    QPixmap out(QSize(px, px) * devicePixelRatio);
    out.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap starts uninitialised, so it is cleared before the logo is blended on.
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p, QRectF(0, 0, px, px));
    return out;
}
} // namespace

LogoMark::LogoMark(int px, QWidget *parent)
    : QWidget(parent), m_px(px), m_svg(new QSvgRenderer(QString::fromLatin1(kResource), this))
{
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(px, px);
    setAccessibleName(QStringLiteral("Velto"));
}

void LogoMark::setLogoSize(int px)
{
    m_px = px;
    setFixedSize(px, px);
    update();
}

void LogoMark::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    m_svg->render(&p, QRectF(rect()));
}

QPixmap LogoMark::pixmap(int px, qreal devicePixelRatio)
{
    QSvgRenderer svg(QString::fromLatin1(kResource));
    return drawn(svg, px, devicePixelRatio);
}

QIcon LogoMark::icon()
{
    QSvgRenderer svg(QString::fromLatin1(kResource));
    QIcon icon;
    for (int px : {16, 32, 64, 128, 256})
        icon.addPixmap(drawn(svg, px, 1.0));
    return icon;
}

} // namespace velto
