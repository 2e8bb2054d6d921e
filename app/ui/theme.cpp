/*
 * Supplies the interface's palette, fonts, contrast arithmetic and button style sheets, and
 * installs them on the application. The helpers hold no changing state: they compute from their
 * arguments, the header's constants and Qt's current fonts. applyApplicationTheme sets style,
 * palette and body size, then hands over to applyLanguageFont, which can also run by itself when
 * the language changes. The push button builders resolve an accent, derive the state colours from
 * it and write them out through cssColour.
 */
#include "app/ui/theme.h"

#include "app/core/locale_controller.h"
#include "app/ui/kit_style.h"

#include <QApplication>
#include <QFontDatabase>
#include <QAbstractScrollArea>
#include <QPalette>
#include <QScrollBar>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace velto {

QColor Theme::colour(ThemeColour name, Surface surface)
{
    const bool dark = surface == Surface::Dark;
    switch (name) {
    case ThemeColour::Green:
        return dark ? QColor(0x4C, 0xAF, 0x50) : QColor(0x2E, 0x7D, 0x32);
    case ThemeColour::Amber:
        return dark ? QColor(0xFF, 0xC1, 0x07) : QColor(0xF9, 0xA8, 0x25);
    case ThemeColour::Orange:
        return QColor(0xEF, 0x6C, 0x00);
    case ThemeColour::Red:
        return dark ? QColor(0xEF, 0x53, 0x50) : QColor(0xC6, 0x28, 0x28);
    case ThemeColour::Blue:
        return dark ? QColor(0x42, 0xA5, 0xF5) : QColor(0x15, 0x65, 0xC0);
    case ThemeColour::GreyBlue:
        return dark ? QColor(0x78, 0x90, 0x9C) : QColor(0x54, 0x6E, 0x7A);
    case ThemeColour::Grey:
        return QColor(0x75, 0x75, 0x75);
    }
    return QColor(0x75, 0x75, 0x75);
}

QColor Theme::withAlpha(const QColor &colour, double opacity)
{
    // The opacity replaces the colour's own alpha and does not multiply it: a half-transparent
    // colour passed with 0.38 comes back at 0.38, not 0.19.
    QColor c = colour;
    c.setAlphaF(float(std::clamp(opacity, 0.0, 1.0)));
    return c;
}

QColor Theme::tint(const QColor &colour)
{
    return withAlpha(colour, kTintOpacity);
}

QColor Theme::pressed(const QColor &colour)
{
    const double keep = 1.0 - kPressedDarken;
    return QColor::fromRgbF(float(colour.redF() * keep), float(colour.greenF() * keep),
                            float(colour.blueF() * keep), colour.alphaF());
}

QColor Theme::textOn(Surface surface)
{
    return surface == Surface::Dark ? homeText() : text();
}

QColor Theme::textOn(const QColor &fill)
{
    // The dark ink is the home background, the light ink the surface white:
    // both are palette colours, so a label never brings a colour of its own.
    const QColor dark = homeBackground();
    const QColor light = surface();
    // A translucent fill is judged as it looks over the light page, because contrast needs opaque
    // colours. Blue 0x1565C0 gives about 5.7 against white and 3.1 against the dark ink, so it
    // gets white; amber 0xF9A825 gives about 2.0 and 9.1, so it gets the dark ink. A tie goes to
    // the dark ink.
    const QColor opaque = composite(fill, pageBackground());
    return contrastRatio(dark, opaque) >= contrastRatio(light, opaque) ? dark : light;
}

double Theme::luminance(const QColor &colour)
{
    // Undoes the sRGB curve, since the weights below apply to linear light. They add up to 1, so
    // white gives 1 and black 0.
    const auto channel = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const QColor c = colour.toRgb();
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double Theme::contrastRatio(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    // Taking the larger over the smaller makes argument order irrelevant. Black on white gives
    // 1.05 / 0.05 = 21, equal colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor Theme::composite(const QColor &over, const QColor &under)
{
    const QColor o = over.toRgb();
    const QColor u = under.toRgb();
    const double a = o.alphaF();
    // The alpha of `under` is ignored and the result is opaque: a channel of 0 at alpha 0.25 over
    // 1 gives 0.75.
    return QColor::fromRgbF(float(o.redF() * a + u.redF() * (1 - a)), float(o.greenF() * a + u.greenF() * (1 - a)),
                            float(o.blueF() * a + u.blueF() * (1 - a)));
}

double Theme::minimumContrastFor(const QFont &font)
{
    // pixelSize() is -1 for a font sized in points, which is then converted at 96 dpi: 14 pt
    // becomes 18.67 px, just past the limit for large bold text.
    const double px = font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 96.0 / 72.0;
    // DemiBold is lighter than Bold, so the 20 px title role does not count as large and must
    // reach 4.5.
    const bool bold = font.weight() >= QFont::Bold;
    if (px >= kLargeTextPx || (bold && px >= kLargeBoldTextPx))
        return kMinimumContrastLarge;
    return kMinimumContrast;
}

QColor Theme::inkFor(const QColor &colour, const QColor &background, double minimum)
{
    const QColor under = composite(background, surface());
    QColor ink = composite(colour, under);
    const QColor target = luminance(under) > 0.5 ? QColor(Qt::black) : QColor(Qt::white);
    // Each step closes 4 % of the gap left to black or white, so on a light background a channel
    // of 200 goes to 192. Contrast is tested before each step, so a colour that already passes is
    // not shifted. After 50 steps about 13 % of the gap is left and the loop ends, whether or not
    // the minimum was reached.
    for (int step = 0; step < 50 && contrastRatio(ink, under) < minimum; ++step) {
        const double t = 0.04;
        ink = QColor::fromRgbF(float(ink.redF() + (target.redF() - ink.redF()) * t),
                               float(ink.greenF() + (target.greenF() - ink.greenF()) * t),
                               float(ink.blueF() + (target.blueF() - ink.blueF()) * t));
    }
    return ink;
}

QColor Theme::secondaryTextOn(Surface surface)
{
    return surface == Surface::Dark ? homeSecondaryText() : secondaryText();
}

QColor Theme::backgroundOf(Surface surface)
{
    return surface == Surface::Dark ? homeBackground() : pageBackground();
}

QColor Theme::cardOf(Surface surface)
{
    // The qualifier is needed because the parameter hides the static method of the same name.
    return surface == Surface::Dark ? homeCard() : Theme::surface();
}

QFont Theme::font(TextRole role)
{
    QFont f = role == TextRole::Monospace ? QFontDatabase::systemFont(QFontDatabase::FixedFont)
                                          : QApplication::font();
    switch (role) {
    case TextRole::Title:
        f.setPixelSize(kTitlePx);
        f.setWeight(QFont::DemiBold);
        break;
    case TextRole::DialogTitle:
        f.setPixelSize(kDialogTitlePx);
        f.setWeight(QFont::DemiBold);
        break;
    case TextRole::Body:
    case TextRole::Monospace:
        f.setPixelSize(kBodyPx);
        f.setWeight(QFont::Normal);
        break;
    case TextRole::Secondary:
        f.setPixelSize(kSecondaryPx);
        f.setWeight(QFont::Normal);
        break;
    case TextRole::ConnectLabel:
        f.setPixelSize(kConnectLabelPx);
        f.setWeight(QFont::DemiBold);
        break;
    }
    return f;
}

// Lists the faces in order of preference. A code without a branch of its own, English included,
// gets the system face alone, which is looked up once, on the first call.
QStringList Theme::uiFamilies(const QString &language)
{
    // The system face, as the platform gave it before any language was
    // applied.
    static const QString systemFamily = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    if (language == QLatin1String("zh_CN"))
        return {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("PingFang SC"), systemFamily};
    if (language == QLatin1String("zh_TW"))
        return {QStringLiteral("Noto Sans CJK TC"), QStringLiteral("PingFang TC"), systemFamily};
    if (language == QLatin1String("ja"))
        return {QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Hiragino Sans"), systemFamily};
    return {systemFamily};
}

void Theme::applyLanguageFont(const QString &language)
{
    const QStringList families = uiFamilies(language);
    QFont app = QApplication::font();
    // Read before setFont replaces it, because widgets that copied the outgoing face are
    // recognised by this name.
    const QString previous = app.families().value(0, app.family());
    if (app.families() != families) {
        app.setFamilies(families);
        QApplication::setFont(app);
    }
    // Qt hands the application's font down only to widgets that set none of
    // their own and have no style sheet: a widget that set a text role's
    // font copied the face in use then, and a styled button (its style
    // sheet sets the weight) is skipped by Qt's propagation altogether.
    // Both follow here, unless they chose another face on purpose (a
    // monospace field).
    QStringList uiFaces{previous};
    // A widget may still carry the face of an earlier language, so the faces of all four count as
    // UI faces. A language added to uiFamilies with new faces belongs here too.
    for (const char *other : {"zh_CN", "zh_TW", "en", "ja"})
        uiFaces << uiFamilies(QString::fromLatin1(other));
    const auto widgets = QApplication::allWidgets();
    for (QWidget *widget : widgets) {
        // Widgets with neither attribute are left alone: setFont would mark them as having their
        // own font.
        if (!widget->testAttribute(Qt::WA_SetFont) && !widget->testAttribute(Qt::WA_StyleSheet))
            continue;
        QFont own = widget->font();
        if (own.families() == families || !uiFaces.contains(own.families().value(0, own.family())))
            continue;
        // Only the families change, so the size and weight of the widget's text role survive.
        own.setFamilies(families);
        widget->setFont(own);
    }
}

QPalette Theme::lightPalette()
{
    QPalette p;
    const QColor accent = colour(ThemeColour::Blue);
    p.setColor(QPalette::Window, pageBackground());
    p.setColor(QPalette::WindowText, text());
    p.setColor(QPalette::Base, surface());
    p.setColor(QPalette::AlternateBase, pageBackground());
    p.setColor(QPalette::Text, text());
    p.setColor(QPalette::Button, surface());
    p.setColor(QPalette::ButtonText, text());
    p.setColor(QPalette::BrightText, surface());
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, surface());
    p.setColor(QPalette::Link, accent);
    p.setColor(QPalette::ToolTipBase, surface());
    p.setColor(QPalette::ToolTipText, text());
    p.setColor(QPalette::PlaceholderText, secondaryText());
    p.setColor(QPalette::Mid, divider());
    p.setColor(QPalette::Midlight, divider());
    // setColor without a group writes every group, so the disabled shades must come after the
    // plain assignments or be overwritten.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, withAlpha(text(), kDisabledOpacity));
    return p;
}

QPalette Theme::darkPalette()
{
    QPalette p;
    const QColor accent = colour(ThemeColour::Blue, Surface::Dark);
    p.setColor(QPalette::Window, homeBackground());
    p.setColor(QPalette::WindowText, homeText());
    p.setColor(QPalette::Base, homeCard());
    p.setColor(QPalette::AlternateBase, homeBackground());
    p.setColor(QPalette::Text, homeText());
    p.setColor(QPalette::Button, homeCard());
    p.setColor(QPalette::ButtonText, homeText());
    p.setColor(QPalette::BrightText, homeBackground());
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, homeBackground());
    p.setColor(QPalette::Link, accent);
    p.setColor(QPalette::ToolTipBase, homeCard());
    p.setColor(QPalette::ToolTipText, homeText());
    p.setColor(QPalette::PlaceholderText, homeSecondaryText());
    p.setColor(QPalette::Mid, homeOutline());
    p.setColor(QPalette::Midlight, homeOutline());
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, withAlpha(homeText(), kDisabledOpacity));
    return p;
}

void Theme::applyApplicationTheme()
{
    // The cast keeps a repeated call from installing another KitStyle. QApplication takes
    // ownership of the new style.
    if (!qobject_cast<KitStyle *>(QApplication::style()))
        QApplication::setStyle(new KitStyle);
    QApplication::setPalette(lightPalette());
    QFont f = QApplication::font();
    // The size is set before the language step, which copies the application font and swaps just
    // its families, so the body size is kept.
    f.setPixelSize(kBodyPx);
    QApplication::setFont(f);
    applyLanguageFont(currentLanguage());
}

void Theme::applyDarkSurface(QWidget *widget)
{
    // Children without a palette of their own inherit this one. The palette alone does not make a
    // child widget paint its background; the fill flag does, using the Window colour.
    widget->setPalette(darkPalette());
    widget->setAutoFillBackground(true);
}

QString Theme::cssColour(const QColor &colour)
{
    // HexRgb drops alpha, so it serves opaque colours only. Others carry alpha on the 0 to 255
    // scale: QColor(255, 0, 0, 128) becomes rgba(255,0,0,128).
    if (colour.alpha() == 255)
        return colour.name(QColor::HexRgb);
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alpha());
}

namespace {
QColor accentOr(const QColor &accent, Surface surface)
{
    // A default-constructed QColor is invalid, so an omitted accent ends up as the surface's blue.
    return accent.isValid() ? accent : Theme::colour(ThemeColour::Blue, surface);
}
} // namespace

QString Theme::filledButtonStyle(Surface surface, const QColor &accent)
{
    const QColor base = accentOr(accent, surface);
    const QColor label = textOn(base);
    // Each arg call fills the lowest-numbered places still open, so the order matters: four
    // colours take %1 to %4, the radius %5, the disabled pair %6 and %7. The label is chosen
    // against the fill, the focus border against the surface.
    return QStringLiteral(
               "QPushButton { background: %1; color: %2; border: none; border-radius: %5px;"
               " padding: 8px 16px; font-weight: 600; min-height: 20px; }"
               "QPushButton:hover { background: %3; }"
               "QPushButton:pressed { background: %3; }"
               "QPushButton:focus { border: 2px solid %4; }"
               "QPushButton:disabled { background: %6; color: %7; }")
        .arg(cssColour(base), cssColour(label), cssColour(pressed(base)),
             cssColour(withAlpha(textOn(surface), 0.35)))
        .arg(kButtonRadius)
        .arg(cssColour(withAlpha(base, kDisabledOpacity)), cssColour(withAlpha(label, 0.8)));
}

QString Theme::textButtonStyle(Surface surface, const QColor &accent)
{
    const QColor base = accentOr(accent, surface);
    return QStringLiteral(
               "QPushButton { background: transparent; color: %1; border: none; border-radius: %4px;"
               " padding: 8px 12px; font-weight: 600; min-height: 20px; }"
               "QPushButton:hover { background: %2; }"
               "QPushButton:pressed { background: %3; }"
               "QPushButton:focus { background: %2; }"
               "QPushButton:disabled { color: %5; }")
        .arg(cssColour(base), cssColour(tint(base)), cssColour(withAlpha(base, 0.2)))
        .arg(kButtonRadius)
        .arg(cssColour(withAlpha(base, kDisabledOpacity)));
}

QString Theme::outlinedButtonStyle(Surface surface, const QColor &accent)
{
    const QColor base = accentOr(accent, surface);
    // Padding of 7 and 15 px plus the 1 px border equals the filled button's 8 and 16 px, so both
    // kinds have the same outer size at rest.
    return QStringLiteral(
               "QPushButton { background: transparent; color: %1; border: 1px solid %1; border-radius: %4px;"
               " padding: 7px 15px; font-weight: 600; min-height: 20px; }"
               "QPushButton:hover { background: %2; }"
               "QPushButton:pressed { background: %3; }"
               "QPushButton:focus { border: 2px solid %1; }"
               "QPushButton:disabled { color: %5; border-color: %5; }")
        .arg(cssColour(base), cssColour(tint(base)), cssColour(withAlpha(base, 0.2)))
        .arg(kButtonRadius)
        .arg(cssColour(withAlpha(base, kDisabledOpacity)));
}

QString Theme::iconButtonStyle(Surface surface)
{
    const QColor fg = textOn(surface);
    // The washes use the surface's text colour, so they darken a light surface and lighten a dark
    // one. Around a 24 px icon the padding makes 40 px, which the 20 px radius rounds to a circle.
    return QStringLiteral(
               "QToolButton { background: transparent; border: none; border-radius: 20px; padding: 8px; }"
               "QToolButton:hover { background: %1; }"
               "QToolButton:pressed { background: %2; }"
               "QToolButton:focus { background: %1; }")
        .arg(cssColour(withAlpha(fg, 0.08)), cssColour(withAlpha(fg, 0.16)));
}

void Theme::makeScrollAreaTransparent(QAbstractScrollArea *area, QWidget *content, Surface surface)
{
    area->setFrameShape(QFrame::NoFrame);
    area->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
    // QScrollArea::setWidget turns the content's fill on, so call this after the content is set. A
    // null content is skipped.
    if (content)
        content->setAutoFillBackground(false);
    // The bars themselves are the kit style's, which reads the surface from
    // the palette.
    Q_UNUSED(surface);
}

} // namespace velto
