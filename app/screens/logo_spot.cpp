#include "app/screens/logo_spot.h"

#include "app/ui/icon_font.h"
#include "app/ui/theme.h"

#include <QPainter>
#include <QWidget>

namespace velto {

namespace {

class LogoSpot : public QWidget {
public:
    LogoSpot(QWidget *parent, int size) : QWidget(parent)
    {
        setObjectName(QStringLiteral("appLogo"));
        setFixedSize(size, size);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor blue = Theme::colour(ThemeColour::Blue);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::tint(blue));
        const qreal corner = width() * 0.25;
        p.drawRoundedRect(QRectF(rect()), corner, corner);
        const int icon = width() * 2 / 3;
        const QPixmap shield = IconFont::pixmap(QStringLiteral("shield"), icon, blue, devicePixelRatioF());
        p.drawPixmap((width() - icon) / 2, (height() - icon) / 2, shield);
    }
};

} // namespace

QWidget *makeLogoSpot(QWidget *parent, int size)
{
    return new LogoSpot(parent, size);
}

} // namespace velto
