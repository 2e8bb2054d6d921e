#pragma once

#include <QProxyStyle>

namespace velto {

// The look of every stock control, in one place and from the Theme: text
// fields and text areas (rounded, padded, outlined, the accent on focus),
// drop-downs (the same field with a chevron; a long choice ends in an
// ellipsis instead of widening its row), check boxes and radio buttons in the
// accent, flat tab bars with an accent underline, and thin scroll bars with
// no arrows. The application runs
// under it (Theme::applyApplicationTheme), so no page styles a control of its
// own. It builds on Fusion for everything it does not draw.
//
// Sizes follow the font's own line height, so a field grows with the Noto
// CJK faces (taller than Latin ones) instead of letting their text sit on the
// border.
class KitStyle : public QProxyStyle {
    Q_OBJECT
public:
    // Room inside a field: beside the text and above/below it.
    static constexpr int kFieldPadX = 12;
    static constexpr int kFieldPadY = 8;
    static constexpr int kFieldMinHeight = 40;
    static constexpr int kFieldBorder = 1;
    static constexpr int kFieldFocusBorder = 2;
    // The chevron's column at the right end of a drop-down.
    static constexpr int kArrowArea = 32;
    static constexpr int kArrowPx = 20;
    static constexpr int kIndicatorPx = 18;
    static constexpr int kTabMinHeight = 44;
    static constexpr int kTabUnderline = 3;
    // Scroll bars: no arrows and no track, a thin rounded handle in the
    // surface's ink (light on the dark home surface, dark on pages).
    static constexpr int kScrollBarExtent = 10;
    static constexpr int kScrollHandleThickness = 6;
    static constexpr int kScrollHandleMinLength = 32;
    static constexpr qreal kScrollHandleAlpha = 0.28;
    static constexpr qreal kScrollHandleHoverAlpha = 0.45;
    static constexpr qreal kScrollHandlePressedAlpha = 0.6;
    // Text areas keep their text this far from the outline.
    static constexpr int kTextAreaMargin = 8;

    KitStyle();

    void polish(QWidget *widget) override;
    using QProxyStyle::polish;

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl sub,
                         const QWidget *widget = nullptr) const override;
    QRect subElementRect(SubElement element, const QStyleOption *option, const QWidget *widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                           const QWidget *widget = nullptr) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption *option = nullptr,
                    const QWidget *widget = nullptr) const override;
    int styleHint(StyleHint hint, const QStyleOption *option = nullptr, const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;

    // The outline of a field (1 px) or of a focused field (2 px, accent),
    // filled with the palette's base colour.
    static void paintField(QPainter *painter, const QRect &rect, const QPalette &palette, bool focused, bool enabled);
    // The colours a field outline takes from a palette.
    static QColor fieldOutline(const QPalette &palette);
};

} // namespace velto
