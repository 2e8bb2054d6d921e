/*
 * Creates a LogoMark owned by `parent`, fixed at `size` by `size`, and returns it.
 */
#include "app/screens/logo_spot.h"

#include "app/ui/logo_mark.h"

namespace velto {

QWidget *makeLogoSpot(QWidget *parent, int size)
{
    auto *logo = new LogoMark(size, parent);
    logo->setObjectName(QStringLiteral("appLogo"));
    logo->setFixedSize(size, size);
    return logo;
}

} // namespace velto
