#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QRawFont>
#include <QString>
#include <QStringList>

namespace velto {

// Icons drawn from the Material icon font that the build compiles into the
// application (never from bitmaps), so they stay sharp at every device pixel
// ratio. Icons are named by their Material names ("feed", "public",
// "workspace_premium", "bolt", "power_settings_new", ...); the build lists
// every name of the font with its code point.
//
// The glyphs are drawn straight from the font data (QRawFont), without
// registering an application font, so the font never takes part in text
// fallback and nothing is left for the application object to unload.
class IconFont {
public:
    IconFont() = delete;

    // The resources the build puts the font and its name list in.
    static constexpr const char *kFontResource = ":/velto/fonts/MaterialIcons-Regular.ttf";
    static constexpr const char *kNamesResource = ":/velto/fonts/codepoints";

    // Reads the font and its names (once); false when either is missing.
    static bool ensureLoaded();

    // The font at a pixel size.
    static QRawFont rawFont(int pixelSize);

    // The code point of `name` as text; empty for a name the font lacks.
    static QString glyph(const QString &name);
    static bool isKnown(const QString &name);
    static QStringList knownNames();

    // An icon that paints the glyph at whatever size it is asked for (`size`
    // is the size it names as its own); a disabled control shows it dimmed.
    static QIcon icon(const QString &name, int size, const QColor &colour);
    // The glyph rendered at `size` logical pixels for a device pixel ratio.
    static QPixmap pixmap(const QString &name, int size, const QColor &colour, qreal devicePixelRatio = 1.0);
};

// Shorthands for the screens.
inline QIcon icon(const QString &name, int size, const QColor &colour)
{
    return IconFont::icon(name, size, colour);
}
inline QPixmap iconPixmap(const QString &name, int size, const QColor &colour, qreal devicePixelRatio = 1.0)
{
    return IconFont::pixmap(name, size, colour, devicePixelRatio);
}

} // namespace velto
