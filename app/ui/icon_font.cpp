/*
 * Turns icon names into painted glyphs of a font held in memory. fontData() loads the font bytes
 * and the name table on first use, and the lookups and painting go through it. paintGlyph() does
 * the drawing for both routes: GlyphIconEngine calls it whenever a QIcon needs painting, and
 * IconFont::pixmap() calls it once for a fixed image. An unknown name or a missing font leads to
 * nothing being painted rather than to an error.
 */
#include "app/ui/icon_font.h"

#include "app/platform/log.h"
#include "app/ui/theme.h"

#include <QFile>
#include <QGlyphRun>
#include <QHash>
#include <QIconEngine>
#include <QPainter>

#include <algorithm>

namespace velto {

namespace {

struct FontData {
    QByteArray font;
    QHash<QString, char32_t> codePoints;
};

// Read once and kept for the whole process: never destroyed, so nothing of
// the font outlives the application object's teardown by accident.
const FontData *fontData()
{
    // The initialiser runs on the first call only, so a failed read is remembered too and is not
    // tried again.
    static const FontData *data = [] {
        auto *d = new FontData;
        QFile font(QString::fromLatin1(IconFont::kFontResource));
        if (font.open(QIODevice::ReadOnly))
            d->font = font.readAll();
        QFile names(QString::fromLatin1(IconFont::kNamesResource));
        if (names.open(QIODevice::ReadOnly | QIODevice::Text)) {
            while (!names.atEnd()) {
                const QList<QByteArray> parts = names.readLine().trimmed().split(' ');
                bool ok = false;
                // A line counts only if it has exactly two parts and the second parses as
                // hexadecimal: "name e000" stores 57344 under "name". Other lines are skipped
                // without a message.
                const uint cp = parts.size() == 2 ? parts[1].toUInt(&ok, 16) : 0;
                if (ok)
                    d->codePoints.insert(QString::fromLatin1(parts[0]), char32_t(cp));
            }
        }
        if (d->font.isEmpty() || d->codePoints.isEmpty())
            vlog("UI", QStringLiteral("icon font missing from the resources"));
        return d;
    }();
    return data;
}

void paintGlyph(QPainter *painter, const QRect &rect, const QString &name, const QColor &colour)
{
    // The shorter side sets the font size, so the glyph is not stretched in a rectangle that is
    // not square.
    const int side = std::min(rect.width(), rect.height());
    if (side <= 0)
        return;
    const QString text = IconFont::glyph(name);
    if (text.isEmpty())
        return;
    const QRawFont raw = IconFont::rawFont(side);
    if (!raw.isValid())
        return;
    const QList<quint32> indexes = raw.glyphIndexesForString(text);
    // Glyph index 0 is the font's "missing glyph" box; drawing nothing is preferred to showing
    // that box.
    if (indexes.isEmpty() || indexes.first() == 0)
        return;
    QGlyphRun run;
    run.setRawFont(raw);
    run.setGlyphIndexes({indexes.first()});
    run.setPositions({QPointF(0, 0)});
    // The font draws every icon in a square em box standing on the
    // baseline: centre that box in the rectangle.
    const qreal advance = raw.advancesForGlyphIndexes(QList<quint32>{indexes.first()}).value(0).x();
    const qreal em = raw.ascent() + raw.descent();
    // drawGlyphRun() takes a point on the baseline, not a top left corner, hence the added ascent.
    // In a 24 by 24 rectangle with advance 24, ascent 22 and descent 2, the origin is (0, 22). A
    // font that reports no advance is centred as if it were `side` wide.
    const QPointF origin(rect.x() + (rect.width() - (advance > 0 ? advance : side)) / 2.0,
                         rect.y() + (rect.height() - em) / 2.0 + raw.ascent());
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(colour);
    painter->drawGlyphRun(origin, run);
    painter->restore();
}

// Paints the glyph at the size it is asked for, so an icon stays sharp at any
// size and device pixel ratio.
class GlyphIconEngine : public QIconEngine {
public:
    GlyphIconEngine(QString name, QColor colour, int naturalSize)
        : m_name(std::move(name)), m_colour(std::move(colour)), m_naturalSize(naturalSize)
    {
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        QColor c = m_colour;
        // Only the disabled mode changes the look; active and selected icons keep the plain
        // colour.
        if (mode == QIcon::Disabled)
            c = Theme::withAlpha(c, Theme::kDisabledOpacity);
        paintGlyph(painter, rect, m_name, c);
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        const qreal dpr = scale > 0 ? scale : 1.0;
        // The pixmap is allocated in device pixels but painted in logical ones: size 24 at scale
        // 1.5 gives 36 pixels. The ratio must be set before the painter is opened, so that the
        // logical rectangle below fills the whole pixmap.
        QPixmap pm(size * dpr);
        pm.fill(Qt::transparent);
        pm.setDevicePixelRatio(dpr);
        QPainter p(&pm);
        paint(&p, QRect(QPoint(0, 0), size), mode, state);
        return pm;
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        return {QSize(m_naturalSize, m_naturalSize)};
    }

    QIconEngine *clone() const override { return new GlyphIconEngine(m_name, m_colour, m_naturalSize); }
    QString key() const override { return QStringLiteral("velto-glyph"); }
    QString iconName() override { return m_name; }

private:
    QString m_name;
    QColor m_colour;
    int m_naturalSize;
};

} // namespace

bool IconFont::ensureLoaded()
{
    const FontData *d = fontData();
    return !d->font.isEmpty() && !d->codePoints.isEmpty();
}

QRawFont IconFont::rawFont(int pixelSize)
{
    // One font per size, kept for the process like the data.
    static auto *cache = new QHash<int, QRawFont>;
    // Clamped before the lookup, so zero and negative sizes share the entry for 1.
    const int px = std::max(1, pixelSize);
    auto it = cache->constFind(px);
    if (it != cache->constEnd())
        return *it;
    // With no font data this is an invalid QRawFont, which is cached like the others; paintGlyph()
    // checks isValid() before using it.
    QRawFont raw(fontData()->font, px, QFont::PreferNoHinting);
    cache->insert(px, raw);
    return raw;
}

QString IconFont::glyph(const QString &name)
{
    const auto &table = fontData()->codePoints;
    auto it = table.constFind(name);
    if (it == table.constEnd())
        return {};
    const char32_t cp = *it;
    // Converting from UCS-4 also covers code points above U+FFFF, which become two QChars. Callers
    // should not assume a length of 1.
    return QString::fromUcs4(&cp, 1);
}

bool IconFont::isKnown(const QString &name)
{
    return fontData()->codePoints.contains(name);
}

QStringList IconFont::knownNames()
{
    QStringList names = fontData()->codePoints.keys();
    // QHash keeps no order, so the sort is what makes the list the same from run to run.
    names.sort();
    return names;
}

QIcon IconFont::icon(const QString &name, int size, const QColor &colour)
{
    // The result is ignored on purpose of the flow here: without the font the icon is still
    // created and simply paints nothing.
    ensureLoaded();
    return QIcon(new GlyphIconEngine(name, colour, size));
}

QPixmap IconFont::pixmap(const QString &name, int size, const QColor &colour, qreal devicePixelRatio)
{
    ensureLoaded();
    const qreal dpr = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    QPixmap pm(QSize(size, size) * dpr);
    pm.fill(Qt::transparent);
    pm.setDevicePixelRatio(dpr);
    QPainter p(&pm);
    paintGlyph(&p, QRect(0, 0, size, size), name, colour);
    return pm;
}

} // namespace velto
