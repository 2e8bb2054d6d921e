#include "app/ui/logo_mark.h"

#include <QPainter>
#include <QSvgRenderer>

namespace velto {

namespace {
QSvgRenderer &renderer()
{
    static QSvgRenderer svg{QString::fromLatin1(LogoMark::kResource)};
    return svg;
}
} // namespace

LogoMark::LogoMark(int px, QWidget *parent) : QWidget(parent), m_px(px)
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
    renderer().render(&p, QRectF(rect()));
}

QPixmap LogoMark::pixmap(int px, qreal devicePixelRatio)
{
    QPixmap out(QSize(px, px) * devicePixelRatio);
    out.setDevicePixelRatio(devicePixelRatio);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    renderer().render(&p, QRectF(0, 0, px, px));
    return out;
}

QIcon LogoMark::icon()
{
    QIcon icon;
    for (int px : {16, 32, 64, 128, 256})
        icon.addPixmap(pixmap(px));
    return icon;
}

} // namespace velto
