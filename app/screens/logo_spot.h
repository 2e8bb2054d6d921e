#pragma once

class QWidget;

namespace velto {

// Where the screens show the Velto logo (the settings page's account card,
// the about dialog): a square of `size` logical pixels named "appLogo".
// Until the kit draws the logo itself it shows the product's shield in the
// accent colour on a tinted rounded square.
QWidget *makeLogoSpot(QWidget *parent, int size);

} // namespace velto
