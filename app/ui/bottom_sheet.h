#pragma once

#include "app/ui/modal_overlay.h"

class QScrollArea;
class QVBoxLayout;

namespace velto {

// A modal bottom sheet on the dark surface: it slides up from the bottom of
// the window over a 40 % scrim in 200 ms, has 20-px rounded top corners and a
// drag handle; a tap on the scrim, Escape or a drag down closes it. Content
// taller than the window scrolls.
//
//   auto *sheet = new BottomSheet(homeScreen);
//   sheet->contentLayout()->addWidget(...);   // or setContent(widget)
//   sheet->open();
//   const auto picked = co_await sheet->result();
class BottomSheet : public ModalOverlay {
    Q_OBJECT
public:
    explicit BottomSheet(QWidget *anyWidgetInWindow);

    // The sheet's own content area (dark surface, 16-px side padding).
    QWidget *content() const { return m_content; }
    QVBoxLayout *contentLayout() const { return m_contentLayout; }
    // Adds a widget to the content area.
    void setContent(QWidget *widget);

    // A sheet of a set height instead of its content's: it opens at
    // `initial` of the window's height and its handle drags it between
    // `minimum` and `maximum`; a drag on down past the minimum closes it.
    void setHeightShares(double initial, double minimum, double maximum);
    // The share of the window's height it takes now (0: sized to content).
    double heightShare() const { return m_share; }

    // The sheet containing `widget`, if any (content actions close it).
    static BottomSheet *containing(QWidget *widget);

protected:
    QRect panelGeometry(qreal progress) const override;
    void paintPanel(QPainter &painter, const QRect &rect) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    int panelHeight() const;

    QWidget *m_handleArea = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_contentLayout = nullptr;
    int m_dragStartY = -1;
    int m_dragOffset = 0;
    double m_share = 0.0;
    double m_minShare = 0.0;
    double m_maxShare = 0.0;
    double m_dragStartShare = 0.0;
};

} // namespace velto
