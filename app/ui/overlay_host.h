#pragma once

class QWidget;

namespace velto {

// Where sheets, dialogs and snack bars of a window are laid over its
// content: the main window's central widget, or the top-level widget itself
// when it has none (tests, stand-alone screens).
class OverlayHost {
public:
    OverlayHost() = delete;
    static QWidget *of(QWidget *anyWidgetInWindow);
};

} // namespace velto
