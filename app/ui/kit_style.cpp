/*
 * Draws fields, check marks, tabs, drop-downs and scroll bars in one look on top of Fusion, and
 * passes what it does not handle to QProxyStyle. Sizes and drawing depend on each other:
 * sizeFromContents() reserves the padding that subElementRect() and subControlRect() later take
 * away, and the scroll bar is painted where subControlRect() places its handle. paintField() is
 * the common outline for line edits, text areas and drop-downs. Colours come mostly from the
 * option's palette, so a control follows the surface it stands on. polish() sets the widget
 * properties that drawing alone cannot provide.
 */
#include "app/ui/kit_style.h"

#include "app/ui/icon_font.h"
#include "app/ui/theme.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTabBar>
#include <QTextEdit>

#include <algorithm>

namespace velto {

namespace {

// A drop-down shows this many characters before it asks for more room; a
// longer choice ends in an ellipsis rather than widening its row.
constexpr int kComboMinimumChars = 10;
constexpr int kIndicatorRadius = 4;
constexpr int kCheckboxLabelSpacing = 8;
constexpr int kTabHorizontalSpace = 32;

// Both classes are tested because neither derives from the other. A null widget gives false, so
// callers that get true may use the pointer.
bool isTextArea(const QWidget *widget)
{
    return qobject_cast<const QPlainTextEdit *>(widget) || qobject_cast<const QTextEdit *>(widget);
}

// A line edit that is part of another control (an editable drop-down, a
// spin box) is drawn by that control.
bool isInnerLineEdit(const QWidget *widget)
{
    return widget && qobject_cast<const QLineEdit *>(widget) && widget->parentWidget()
           && (qobject_cast<const QComboBox *>(widget->parentWidget())
               || widget->parentWidget()->inherits("QAbstractSpinBox"));
}

// Draws the round radio mark or the square check mark for drawPrimitive(). `partial` matters only
// for the square one, where it wins over `on` and gives a dash in place of the tick.
void paintIndicatorBox(QPainter *painter, const QRectF &box, const QPalette &palette, bool on, bool partial,
                       bool enabled, bool round)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setOpacity(enabled ? 1.0 : Theme::kDisabledOpacity);
    const QColor accent = palette.color(QPalette::Highlight);
    // A 2 pixel pen is centred on the path, so moving the path in by 1 keeps the whole stroke
    // inside the box.
    const QRectF r = box.adjusted(1, 1, -1, -1);
    if (round) {
        painter->setPen(QPen(on ? accent : KitStyle::fieldOutline(palette), 2));
        painter->setBrush(palette.color(QPalette::Base));
        painter->drawEllipse(r);
        if (on) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(accent);
            // The dot scales with the ring: a 20 pixel box leaves r 18 wide, the inset is 4.86 and
            // the dot 8.28 across.
            const qreal inset = r.width() * 0.27;
            painter->drawEllipse(r.adjusted(inset, inset, -inset, -inset));
        }
        // This branch leaves early, so it has to undo the save() above itself.
        painter->restore();
        return;
    }
    if (on || partial) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(accent);
        // A filled box has no pen to widen it, so it grows by half a pixel on each side to look
        // closer in size to an outlined one.
        painter->drawRoundedRect(r.adjusted(-0.5, -0.5, 0.5, 0.5), kIndicatorRadius, kIndicatorRadius);
        painter->setPen(QPen(palette.color(QPalette::HighlightedText), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->setBrush(Qt::NoBrush);
        const qreal w = r.width();
        if (partial) {
            painter->drawLine(QPointF(r.left() + w * 0.25, r.center().y()), QPointF(r.right() - w * 0.25, r.center().y()));
        } else {
            QPainterPath tick;
            // The points are fractions of the width, used for the height as well, which holds
            // because both callers pass a square box. With r 18 wide, the tick starts about 4
            // pixels in and 9 down.
            tick.moveTo(r.left() + w * 0.22, r.top() + w * 0.52);
            tick.lineTo(r.left() + w * 0.42, r.top() + w * 0.72);
            tick.lineTo(r.left() + w * 0.78, r.top() + w * 0.30);
            painter->drawPath(tick);
        }
    } else {
        painter->setPen(QPen(KitStyle::fieldOutline(palette), 2));
        painter->setBrush(palette.color(QPalette::Base));
        painter->drawRoundedRect(r, kIndicatorRadius - 1, kIndicatorRadius - 1);
    }
    painter->restore();
}

// A page or sheet on a dark surface gets a light handle, and the other way
// round: the palette's window colour tells which.
bool onDarkSurface(const QPalette &palette)
{
    // Lightness runs from 0 to 1, and a window colour of exactly 0.5 counts as light.
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

} // namespace

// QProxyStyle takes ownership of the Fusion style created here.
KitStyle::KitStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
{
    setObjectName(QStringLiteral("velto-kit"));
}

QColor KitStyle::fieldOutline(const QPalette &palette)
{
    // The secondary text colour of the surface: an outline a user can find
    // (3:1 and more against the field), lighter than the text inside.
    return palette.color(QPalette::PlaceholderText);
}

// Fills and outlines a rounded field inside `rect`. The focus ring replaces the normal outline and
// grows inwards, so gaining focus does not change the space the field takes.
void KitStyle::paintField(QPainter *painter, const QRect &rect, const QPalette &palette, bool focused, bool enabled)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const qreal border = focused ? kFieldFocusBorder : kFieldBorder;
    // Half the pen width on each side puts the outer edge of the stroke on the edge of `rect`. A
    // border of 2 moves the path in by 1, and the stroke then covers the outermost 2 pixels.
    const QRectF r = QRectF(rect).adjusted(border / 2.0, border / 2.0, -border / 2.0, -border / 2.0);
    QColor outline = focused ? palette.color(QPalette::Highlight) : fieldOutline(palette);
    if (!enabled)
        outline = Theme::withAlpha(outline, Theme::kDisabledOpacity);
    painter->setPen(QPen(outline, border));
    // The colour group is named outright, so the fill follows the `enabled` argument and not the
    // palette's current group.
    painter->setBrush(palette.color(enabled ? QPalette::Active : QPalette::Disabled, QPalette::Base));
    painter->drawRoundedRect(r, Theme::kButtonRadius, Theme::kButtonRadius);
    painter->restore();
}

void KitStyle::polish(QWidget *widget)
{
    // The base style goes first, so that the settings below have the last word.
    QProxyStyle::polish(widget);
    if (auto *combo = qobject_cast<QComboBox *>(widget)) {
        // Sized for a short choice; the layout may give it more, and what
        // does not fit ends in an ellipsis (drawControl below).
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        combo->setMinimumContentsLength(kComboMinimumChars);
        if (combo->view())
            combo->view()->setTextElideMode(Qt::ElideRight);
    } else if (auto *area = qobject_cast<QPlainTextEdit *>(widget)) {
        // The margin belongs to the document and not to the widget, so a document set on the
        // editor later does not get it from here.
        area->document()->setDocumentMargin(kTextAreaMargin);
    } else if (auto *rich = qobject_cast<QTextEdit *>(widget)) {
        rich->document()->setDocumentMargin(kTextAreaMargin);
    } else if (auto *bar = qobject_cast<QScrollBar *>(widget)) {
        bar->setAttribute(Qt::WA_Hover); // the handle darkens under the pointer
    } else if (auto *tabs = qobject_cast<QTabBar *>(widget)) {
        // Drawing the base makes the tab bar ask for PE_FrameTabBarBase, which drawPrimitive()
        // turns into the divider line.
        tabs->setDrawBase(true);
        tabs->setElideMode(Qt::ElideRight);
    }
}

// Handles the panels, frames and marks listed below. A case that returns has finished the drawing,
// perhaps by drawing nothing; one that breaks falls through to the base style at the end.
void KitStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                             const QWidget *widget) const
{
    switch (element) {
    case PE_PanelLineEdit:
        // Drawing here would put a second outline inside the drop-down or spin box that holds the
        // edit.
        if (isInnerLineEdit(widget))
            return;
        if (const auto *frame = qstyleoption_cast<const QStyleOptionFrame *>(option); frame && frame->lineWidth > 0) {
            paintField(painter, option->rect, option->palette, option->state & State_HasFocus,
                       option->state & State_Enabled);
            return;
        }
        // A line edit without a frame still needs its background, so it gets a plain fill with no
        // outline.
        if (!widget || !isTextArea(widget))
            painter->fillRect(option->rect, option->palette.brush(QPalette::Base));
        return;
    case PE_FrameLineEdit:
        return; // the panel draws the outline
    case PE_Frame:
        if (isTextArea(widget)) {
            // Focus is read from the widget, not from the option's state. The pointer cannot be
            // null here, because isTextArea() has accepted it.
            paintField(painter, option->rect, option->palette, widget->hasFocus(), option->state & State_Enabled);
            return;
        }
        break;
    case PE_IndicatorCheckBox:
    case PE_IndicatorItemViewItemCheck: {
        // The mark shrinks to fit a small rectangle but never grows past kIndicatorPx, and it
        // stays centred in a larger one.
        const int side = std::min({option->rect.width(), option->rect.height(), int(kIndicatorPx)});
        QRect box(0, 0, side, side);
        box.moveCenter(option->rect.center());
        // State_NoChange is how Qt reports a partly checked box.
        paintIndicatorBox(painter, box, option->palette, option->state & State_On, option->state & State_NoChange,
                          option->state & State_Enabled, false);
        return;
    }
    case PE_IndicatorRadioButton: {
        const int side = std::min({option->rect.width(), option->rect.height(), int(kIndicatorPx)});
        QRect box(0, 0, side, side);
        box.moveCenter(option->rect.center());
        // A radio button has no partial state, so that argument is always false.
        paintIndicatorBox(painter, box, option->palette, option->state & State_On, false,
                          option->state & State_Enabled, true);
        return;
    }
    case PE_FrameTabWidget:
        return; // the pages lie on the page background
    case PE_FrameTabBarBase: {
        painter->save();
        painter->setPen(QPen(Theme::divider(), 1));
        // Only the bottom edge is drawn, as a one pixel line under the whole tab bar.
        painter->drawLine(option->rect.bottomLeft(), option->rect.bottomRight());
        painter->restore();
        return;
    }
    default:
        break;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

// Draws text area frames, the text of a drop-down and the tabs. The casts check the option's type
// first; an option of another type goes to the base style.
void KitStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                           const QWidget *widget) const
{
    switch (element) {
    case CE_ShapedFrame:
        // A text area is finished here in either case: with a frame it gets the field outline,
        // with NoFrame nothing is drawn.
        if (isTextArea(widget)) {
            if (const auto *frame = qstyleoption_cast<const QStyleOptionFrame *>(option);
                frame && frame->frameShape != QFrame::NoFrame) {
                paintField(painter, option->rect, option->palette, widget->hasFocus(), option->state & State_Enabled);
            }
            return;
        }
        break;
    case CE_ComboBoxLabel:
        if (const auto *combo = qstyleoption_cast<const QStyleOptionComboBox *>(option)) {
            // This is the rectangle from subControlRect() below, already mirrored for
            // right-to-left layouts and clear of the arrow.
            const QRect edit = subControlRect(CC_ComboBox, combo, SC_ComboBoxEditField, widget);
            if (combo->editable)
                return; // the line edit shows the text
            QRect textRect = edit;
            if (!combo->currentIcon.isNull()) {
                const QRect iconRect(edit.left(), edit.top() + (edit.height() - combo->iconSize.height()) / 2,
                                     combo->iconSize.width(), combo->iconSize.height());
                const QIcon::Mode mode = (combo->state & State_Enabled) ? QIcon::Normal : QIcon::Disabled;
                combo->currentIcon.paint(painter, iconRect, Qt::AlignCenter, mode);
                // right() is the last pixel inside the icon, hence the + 1. An icon 16 wide at x
                // 12 has its right at 27, so the text begins at 28 plus half the small padding.
                textRect.setLeft(iconRect.right() + 1 + Theme::kPadSmall / 2);
            }
            // Shortened to the room left after the icon, so a long choice cannot run under the
            // arrow.
            const QString shown = combo->fontMetrics.elidedText(combo->currentText, Qt::ElideRight, textRect.width());
            drawItemText(painter, textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, combo->palette,
                         combo->state & State_Enabled, shown, QPalette::Text);
            return;
        }
        break;
    case CE_TabBarTabShape:
        if (const auto *tab = qstyleoption_cast<const QStyleOptionTab *>(option)) {
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            const QColor accent = tab->palette.color(QPalette::Highlight);
            // The hover tint is left out on the selected tab, which is marked by its underline.
            if (tab->state & State_MouseOver && !(tab->state & State_Selected))
                painter->fillRect(tab->rect, Theme::withAlpha(accent, 0.06));
            if (tab->state & State_Selected) {
                // bottom() is also the last pixel inside, so 1 is added before the thickness is
                // taken off. For a tab 40 high at y 0 and an underline of 3, the bar starts at 37
                // and ends flush with the tab.
                const QRectF bar(tab->rect.left() + Theme::kPadSmall, tab->rect.bottom() + 1 - kTabUnderline,
                                 tab->rect.width() - 2 * Theme::kPadSmall, kTabUnderline);
                painter->setPen(Qt::NoPen);
                painter->setBrush(accent);
                painter->drawRoundedRect(bar, kTabUnderline / 2.0, kTabUnderline / 2.0);
            }
            painter->restore();
            return;
        }
        break;
    case CE_TabBarTabLabel:
        if (const auto *tab = qstyleoption_cast<const QStyleOptionTab *>(option)) {
            // The option is const and shared with the caller, so the colours are changed on a
            // copy.
            QStyleOptionTab copy(*tab);
            const bool selected = tab->state & State_Selected;
            const QColor ink = selected ? tab->palette.color(QPalette::Highlight)
                                        : tab->palette.color(QPalette::PlaceholderText);
            // Both roles get the ink, so the label has the same colour whichever of the two the
            // base style reads.
            copy.palette.setColor(QPalette::WindowText, ink);
            copy.palette.setColor(QPalette::ButtonText, ink);
            // Without the focus flag the base style draws no focus rectangle around the label.
            copy.state &= ~State_HasFocus;
            QProxyStyle::drawControl(element, &copy, painter, widget);
            return;
        }
        break;
    case CE_TabBarTab:
        // The shape comes first, since the label is drawn over it. Going through proxy() lets a
        // style wrapped around this one override either half.
        proxy()->drawControl(CE_TabBarTabShape, option, painter, widget);
        proxy()->drawControl(CE_TabBarTabLabel, option, painter, widget);
        return;
    default:
        break;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

// Draws the drop-down field and the scroll bar as a whole. The label of a drop-down is not drawn
// here; it arrives separately as CE_ComboBoxLabel in drawControl().
void KitStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                                  const QWidget *widget) const
{
    if (control == CC_ComboBox) {
        if (const auto *combo = qstyleoption_cast<const QStyleOptionComboBox *>(option)) {
            // State_On is set while the list is open, so the field keeps its focus outline even
            // though the popup may hold the keyboard focus.
            const bool focused = (combo->state & State_HasFocus) || (combo->state & State_On);
            if (combo->frame)
                paintField(painter, combo->rect, combo->palette, focused, combo->state & State_Enabled);
            const QRect arrow = subControlRect(CC_ComboBox, combo, SC_ComboBoxArrow, widget);
            QColor ink = fieldOutline(combo->palette);
            // The ink is faded here because the icon below is painted in its normal mode. Passing
            // the disabled mode as well would dim it twice.
            if (!(combo->state & State_Enabled))
                ink = Theme::withAlpha(ink, Theme::kDisabledOpacity);
            // A square of kArrowPx centred in the arrow area, whatever the height of the field.
            const QRect glyph(arrow.center().x() - kArrowPx / 2, arrow.center().y() - kArrowPx / 2, kArrowPx, kArrowPx);
            IconFont::icon(QStringLiteral("expand_more"), kArrowPx, ink).paint(painter, glyph);
            return;
        }
    }
    if (control == CC_ScrollBar) {
        if (const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option)) {
            // No track and no arrows: a rounded handle in the surface's ink,
            // stronger under the pointer and while dragged.
            const QRect slider = subControlRect(CC_ScrollBar, bar, SC_ScrollBarSlider, widget);
            // With equal limits there is nothing to scroll, so the bar stays blank.
            if (!slider.isValid() || bar->minimum == bar->maximum)
                return;
            const bool dark = onDarkSurface(bar->palette);
            const QColor ink = dark ? Theme::homeText() : Theme::text();
            qreal alpha = kScrollHandleAlpha;
            // The stronger shades apply only when the handle itself is the active part; the
            // pointer over the empty track leaves it at rest.
            if (bar->activeSubControls & SC_ScrollBarSlider)
                alpha = (bar->state & State_Sunken) ? kScrollHandlePressedAlpha : kScrollHandleHoverAlpha;
            const bool horizontal = bar->orientation == Qt::Horizontal;
            // Centres the thin handle across the bar: an extent of 12 and a thickness of 6 leave 3
            // on each side. The part that can be grabbed is still the full width, as
            // subControlRect() returns it.
            const int inset = (kScrollBarExtent - kScrollHandleThickness) / 2;
            const QRectF handle = horizontal ? QRectF(slider).adjusted(0, inset, 0, -inset)
                                             : QRectF(slider).adjusted(inset, 0, -inset, 0);
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            painter->setBrush(Theme::withAlpha(ink, alpha));
            painter->drawRoundedRect(handle, kScrollHandleThickness / 2.0, kScrollHandleThickness / 2.0);
            painter->restore();
            return;
        }
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}

// Gives the geometry that both painting and mouse handling rely on for scroll bars and drop-downs.
// A change to a rectangle here moves what is drawn and what reacts to a click together.
QRect KitStyle::subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl sub,
                               const QWidget *widget) const
{
    if (control == CC_ScrollBar) {
        if (const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option)) {
            const QRect r = bar->rect;
            const bool horizontal = bar->orientation == Qt::Horizontal;
            const int length = horizontal ? r.width() : r.height();
            // Computed in 64 bits, because the distance between two int limits can be larger than
            // an int holds.
            const qint64 range = qint64(bar->maximum) - bar->minimum;
            // Without a range the handle fills the bar, which also avoids dividing by zero when
            // the page step is 0.
            int handle = length;
            if (range > 0) {
                // The handle takes the share of the content that is visible. For a bar 200 long
                // with limits 0 and 300 and a page step of 100, it is 200 * 100 / 400 = 50.
                handle = int(qint64(length) * bar->pageStep / (range + bar->pageStep));
                // On a bar shorter than the minimum handle, the lower bound drops to the bar's
                // length. std::clamp needs its lower bound not to exceed the upper one.
                handle = std::clamp(handle, std::min(int(kScrollHandleMinLength), length), length);
            }
            // The handle can travel only over the length it does not fill. In the example above
            // that is 150, so position 150 of 300 puts the start at 75; upsideDown counts from the
            // other end.
            const int start = sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition,
                                                      length - handle, bar->upsideDown);
            // Maps an offset and a size along the bar to a rectangle, so the cases below need not
            // tell the two orientations apart.
            auto along = [&](int from, int size) {
                return horizontal ? QRect(r.left() + from, r.top(), size, r.height())
                                  : QRect(r.left(), r.top() + from, r.width(), size);
            };
            switch (sub) {
            case SC_ScrollBarAddLine:
            case SC_ScrollBarSubLine:
                // Empty rectangles mean there are no arrow buttons to hit, and the groove can use
                // the full length.
                return {};
            case SC_ScrollBarGroove:
                return r;
            case SC_ScrollBarSlider:
                return along(start, handle);
            case SC_ScrollBarSubPage:
                return along(0, start);
            case SC_ScrollBarAddPage:
                // The three parts cover the bar with no gap or overlap: in the example 0 to 75,
                // the handle from 75 to 125, and 125 to 200.
                return along(start + handle, length - start - handle);
            default:
                break;
            }
        }
    }
    if (control == CC_ComboBox) {
        const QRect r = option->rect;
        switch (sub) {
        case SC_ComboBoxFrame:
        case SC_ComboBoxListBoxPopup:
            return r;
        case SC_ComboBoxArrow:
            // Laid out for left-to-right at the right end; visualRect() mirrors it to the left for
            // right-to-left layouts.
            return visualRect(option->direction, r, QRect(r.right() + 1 - kArrowArea, r.top(), kArrowArea, r.height()));
        case SC_ComboBoxEditField:
            return visualRect(option->direction, r,
                              QRect(r.left() + kFieldPadX, r.top() + kFieldFocusBorder,
                                    std::max(0, r.width() - kFieldPadX - kArrowArea),
                                    std::max(0, r.height() - 2 * kFieldFocusBorder)));
        default:
            break;
        }
    }
    return QProxyStyle::subControlRect(control, option, sub, widget);
}

QRect KitStyle::subElementRect(SubElement element, const QStyleOption *option, const QWidget *widget) const
{
    if (element == SE_LineEditContents) {
        const auto *frame = qstyleoption_cast<const QStyleOptionFrame *>(option);
        // The same test as in drawPrimitive(): only an edit that gets the outline has its text
        // moved in. Inner and frameless edits keep the base style's rectangle.
        if (frame && frame->lineWidth > 0 && !isInnerLineEdit(widget))
            return visualRect(option->direction, option->rect,
                              option->rect.adjusted(kFieldPadX, kFieldFocusBorder, -kFieldPadX, -kFieldFocusBorder));
    }
    return QProxyStyle::subElementRect(element, option, widget);
}

// Adds the room the drawing needs around the contents. The widths must agree with the rectangles
// above, or text that should fit would be cut off.
QSize KitStyle::sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                                 const QWidget *widget) const
{
    switch (type) {
    case CT_LineEdit: {
        const auto *frame = qstyleoption_cast<const QStyleOptionFrame *>(option);
        if (!frame || frame->lineWidth <= 0 || isInnerLineEdit(widget))
            break;
        // The font's height is the floor, so a field with little or no content is still as tall as
        // one line of text.
        const int textHeight = std::max(size.height(), option->fontMetrics.height());
        return {size.width() + 2 * kFieldPadX, std::max(textHeight + 2 * kFieldPadY, int(kFieldMinHeight))};
    }
    case CT_ComboBox: {
        const int textHeight = std::max(size.height(), option->fontMetrics.height());
        // The edit field in subControlRect() removes the same padding and arrow area, so exactly
        // the content width is left for the text.
        return {size.width() + kFieldPadX + kArrowArea, std::max(textHeight + 2 * kFieldPadY, int(kFieldMinHeight))};
    }
    case CT_TabBarTab: {
        const QSize base = QProxyStyle::sizeFromContents(type, option, size, widget);
        // The base style decides the width; the height is only ever raised, so a taller tab keeps
        // its own.
        return {base.width(), std::max(base.height(), int(kTabMinHeight))};
    }
    default:
        break;
    }
    return QProxyStyle::sizeFromContents(type, option, size, widget);
}

int KitStyle::pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const
{
    switch (metric) {
    case PM_IndicatorWidth:
    case PM_IndicatorHeight:
    case PM_ExclusiveIndicatorWidth:
    case PM_ExclusiveIndicatorHeight:
        // One value for all four keeps check boxes and radio buttons square and equal, and matches
        // the upper limit used when the marks are drawn.
        return kIndicatorPx;
    case PM_CheckBoxLabelSpacing:
    case PM_RadioButtonLabelSpacing:
        return kCheckboxLabelSpacing;
    case PM_DefaultFrameWidth:
        if (isTextArea(widget))
            return kFieldFocusBorder + 1; // the viewport stays inside the rounded outline
        break;
    case PM_TabBarTabHSpace:
        return kTabHorizontalSpace;
    case PM_ScrollBarExtent:
        return kScrollBarExtent;
    case PM_ScrollBarSliderMin:
        // The same minimum that subControlRect() applies when it sizes the handle.
        return kScrollHandleMinLength;
    case PM_TabBarBaseOverlap:
        // No overlap, so the pages do not slide under the tab bar and its divider line.
        return 0;
    default:
        break;
    }
    return QProxyStyle::pixelMetric(metric, option, widget);
}

int KitStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                        QStyleHintReturn *returnData) const
{
    switch (hint) {
    case SH_ComboBox_Popup:
        return 0; // a list under the field, not a menu over it
    // Repeats what polish() sets on a tab bar, for code that asks the style instead of the widget.
    case SH_TabBar_ElideMode:
        return Qt::ElideRight;
    case SH_TabBar_Alignment:
        return Qt::AlignLeft;
    default:
        break;
    }
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

} // namespace velto
