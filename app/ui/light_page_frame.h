#pragma once

class QVBoxLayout;
class QWidget;

namespace velto {

class TitleBar;

// The frame every light page stands in: the page background, a column
// without margins or spacing, and the title bar at its top.
struct LightPageFrame {
    QVBoxLayout *column = nullptr;
    TitleBar *titleBar = nullptr;

    // With closeOnBack the back arrow closes `page` through its navigator;
    // otherwise the page takes TitleBar::backRequested itself.
    static LightPageFrame build(QWidget *page, bool closeOnBack = true);
};

} // namespace velto
