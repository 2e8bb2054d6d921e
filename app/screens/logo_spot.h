#pragma once

class QWidget;

namespace velto {

// Where the screens show the Velto logo (the settings page's account card,
// the about dialog): the kit's logo at `size` logical pixels, named
// "appLogo".
QWidget *makeLogoSpot(QWidget *parent, int size);

} // namespace velto
