#pragma once

// What a demanding user checks on every screen, as functions over a shown
// window: texts cut off or broken inside a word, children outside the
// space that shows them, text too faint against what it is drawn on, and
// texts left in the language before a change. The screen walker runs them
// on every screen, sheet and dialog; screen_checks_uitest shows that each
// one finds the fault it is for.

#include "app/core/text_table.h"
#include "app/home/connect_button.h"
#include "app/ui/chip.h"
#include "app/ui/fit_label.h"
#include "app/ui/modal_overlay.h"
#include "app/screens/settings_page.h"
#include "app/ui/text_fit.h"
#include "app/ui/theme.h"

#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTabBar>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace velto::testing::checks {

struct Finding {
    QString kind;  // clipped, broken-word, one-line-wrapped, outside, contrast, stale-language, wrong-language
    QString where; // the widget: class, object name, its text
    QString detail;
    QString line() const { return kind + QStringLiteral(": ") + where + QStringLiteral(" — ") + detail; }
};
using Findings = QList<Finding>;

inline QString shortText(const QString &text)
{
    QString t = text;
    t.replace(QLatin1Char('\n'), QStringLiteral("⏎"));
    return t.size() > 60 ? t.left(57) + QStringLiteral("...") : t;
}

// The widget and the named ancestors that place it on its screen.
inline QString describe(const QWidget *widget, const QString &text = {})
{
    QStringList path;
    for (const QWidget *w = widget; w && path.size() < 4; w = w->parentWidget()) {
        if (w == widget || !w->objectName().isEmpty())
            path.prepend(QString::fromLatin1(w->metaObject()->className())
                         + (w->objectName().isEmpty() ? QString() : QLatin1Char('#') + w->objectName()));
    }
    QString out = path.join(QLatin1Char('>'));
    if (!text.isEmpty())
        out += QStringLiteral(" \"") + shortText(text) + QLatin1Char('"');
    return out;
}

inline bool shownOnScreen(const QWidget *widget)
{
    return widget->isVisible() && widget->width() > 0 && widget->height() > 0;
}

// A label's text as shown: rich text reduced to its plain words.
inline bool isRichLabel(const QLabel *label)
{
    return label->textFormat() == Qt::RichText
           || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
}
inline QString plainTextOf(const QLabel *label)
{
    if (!isRichLabel(label))
        return label->text();
    QTextDocument doc;
    doc.setHtml(label->text());
    return doc.toPlainText();
}
inline QString buttonText(const QAbstractButton *button)
{
    QString t = button->text();
    t.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    t.remove(QLatin1Char('&'));
    t.replace(QStringLiteral("\x01"), QStringLiteral("&"));
    return t;
}

// ---- texts on a screen --------------------------------------------------------

// One text a user sees: where it is drawn (in its widget), in what face, and
// the lines it shows when it is broken into lines.
struct ShownText {
    QWidget *widget = nullptr;
    QString text;
    QFont font;
    QRect rect;          // in the widget's coordinates
    QStringList lines;   // as shown, when wrapped by the kit or by a button label
    bool keepsWords = false; // its breaks must fall between words
};

inline bool isKitPainted(const QWidget *w)
{
    return qobject_cast<const Chip *>(w) || qobject_cast<const ConnectButton *>(w);
}

inline QList<ShownText> shownTexts(QWidget *root)
{
    QList<ShownText> out;
    auto all = root->findChildren<QWidget *>();
    all.prepend(root);
    for (QWidget *w : all) {
        if (!shownOnScreen(w))
            continue;
        if (auto *fit = qobject_cast<FitLabel *>(w)) {
            if (!fit->text().isEmpty())
                out.append({w, fit->text(), fit->font(), fit->contentsRect(), fit->visibleLines(),
                            fit->mode() == FitLabel::Mode::Wrap});
        } else if (auto *label = qobject_cast<QLabel *>(w)) {
            if (label->text().isEmpty())
                continue;
            const bool bold = label->font().weight() >= QFont::DemiBold;
            out.append({w, plainTextOf(label), label->font(), label->contentsRect(), {}, bold && label->wordWrap()});
        } else if (auto *chip = qobject_cast<Chip *>(w)) {
            if (!chip->text().isEmpty())
                out.append({w, chip->text(), chip->font(), chip->rect(), chip->visibleLines(), true});
        } else if (auto *connect = qobject_cast<ConnectButton *>(w)) {
            out.append({w, connect->label(), Theme::font(TextRole::ConnectLabel), connect->rect(), {}, false});
        } else if (auto *button = qobject_cast<QAbstractButton *>(w)) {
            const QString text = buttonText(button);
            if (text.isEmpty() || isKitPainted(w))
                continue;
            // A button that paints its own text (a tile, a list row) shows it
            // through its child labels, which are walked on their own.
            if (!qobject_cast<QPushButton *>(w) && !qobject_cast<QCheckBox *>(w) && !qobject_cast<QRadioButton *>(w)
                && !qobject_cast<QToolButton *>(w))
                continue;
            if (auto *tool = qobject_cast<QToolButton *>(w); tool && tool->toolButtonStyle() == Qt::ToolButtonIconOnly)
                continue;
            const QStringList lines = text.split(QLatin1Char('\n'));
            out.append({w, text, button->font(), button->rect(), lines.size() > 1 ? lines : QStringList{}, true});
        } else if (auto *combo = qobject_cast<QComboBox *>(w)) {
            if (!combo->currentText().isEmpty())
                out.append({w, combo->currentText(), combo->font(), combo->rect(), {}, false});
        } else if (auto *edit = qobject_cast<QLineEdit *>(w)) {
            const QString t = edit->text().isEmpty() ? edit->placeholderText() : edit->text();
            if (!t.isEmpty())
                out.append({w, t, edit->font(), edit->rect(), {}, false});
        } else if (auto *tabs = qobject_cast<QTabBar *>(w)) {
            for (int i = 0; i < tabs->count(); ++i)
                out.append({w, tabs->tabText(i), tabs->font(), tabs->tabRect(i), {}, false});
        }
    }
    return out;
}

// Every text the screen would show, the choices of its drop-downs and the
// placeholders of its fields included: what must follow a language change.
inline QStringList languageTexts(QWidget *root)
{
    QStringList out;
    for (const ShownText &t : shownTexts(root))
        out << t.text;
    for (QComboBox *combo : root->findChildren<QComboBox *>()) {
        if (!shownOnScreen(combo))
            continue;
        for (int i = 0; i < combo->count(); ++i)
            out << combo->itemText(i);
    }
    for (QWidget *w : root->findChildren<QWidget *>()) {
        if (!shownOnScreen(w))
            continue;
        if (auto *edit = qobject_cast<QLineEdit *>(w); edit && !edit->placeholderText().isEmpty())
            out << edit->placeholderText();
        if (auto *area = qobject_cast<QPlainTextEdit *>(w); area && !area->placeholderText().isEmpty())
            out << area->placeholderText();
    }
    return out;
}

// ---- cut and broken texts -------------------------------------------------------

// The breaks between `lines` fall between words of `text`: each is at a
// place TextFit allows, at a space, or at a "\n" of the text itself.
inline void checkBreaks(const ShownText &t, Findings &out)
{
    if (t.lines.size() < 2)
        return;
    qsizetype cursor = 0;
    for (qsizetype i = 0; i < t.lines.size(); ++i) {
        QString line = t.lines.at(i);
        const bool elidedHere = line.endsWith(QChar(0x2026)) && !t.text.endsWith(QChar(0x2026));
        if (elidedHere)
            line.chop(1);
        if (line.isEmpty())
            continue;
        const qsizetype at = t.text.indexOf(line, cursor);
        if (at < 0)
            return; // the line is not a plain part of the text (elided inside)
        if (i > 0 && at > 0) {
            const QChar before = t.text.at(at - 1);
            const bool allowed = before.isSpace() || TextFit::mayBreakBefore(t.text, at);
            if (!allowed) {
                const bool oneWord = TextFit::words(t.text).size() == 1;
                out.append({oneWord ? QStringLiteral("one-line-wrapped") : QStringLiteral("broken-word"),
                            describe(t.widget, t.text),
                            QStringLiteral("breaks inside a word: \"%1\" / \"%2\"")
                                .arg(shortText(t.lines.at(i - 1)), shortText(t.lines.at(i)))});
                return;
            }
        }
        cursor = at + line.size();
        if (elidedHere)
            return;
    }
}

// Qt's own lines of a word-wrapped label at its width.
inline QStringList qtWrappedLines(const QString &text, const QFont &font, int width)
{
    QStringList lines;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines << text.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    return lines;
}

inline void checkLabel(QLabel *label, const ShownText &t, Findings &out)
{
    const QRect room = label->contentsRect().adjusted(label->margin() + label->indent() * 0, label->margin(),
                                                       -label->margin(), -label->margin());
    const QFontMetrics fm(label->font());
    if (isRichLabel(label)) {
        QTextDocument doc;
        doc.setDefaultFont(label->font());
        doc.setDocumentMargin(0);
        doc.setHtml(label->text());
        if (label->wordWrap())
            doc.setTextWidth(room.width());
        const int needW = int(std::ceil(doc.idealWidth()));
        const int needH = int(std::ceil(doc.size().height()));
        if ((!label->wordWrap() && needW > room.width() + 1) || needH > room.height() + 2)
            out.append({QStringLiteral("clipped"), describe(label, t.text),
                        QStringLiteral("needs %1×%2, has %3×%4").arg(needW).arg(needH).arg(room.width()).arg(room.height())});
        return;
    }
    if (!label->wordWrap()) {
        const QStringList lines = label->text().split(QLatin1Char('\n'));
        int needW = 0;
        for (const QString &line : lines)
            needW = std::max(needW, int(std::ceil(TextFit::width(line, label->font()))));
        const int needH = int(lines.size() - 1) * fm.lineSpacing() + fm.height();
        if (needW > room.width() + 1)
            out.append({QStringLiteral("clipped"), describe(label, t.text),
                        QStringLiteral("text %1 px wide in %2 px").arg(needW).arg(room.width())});
        else if (needH > room.height() + 2)
            out.append({QStringLiteral("clipped"), describe(label, t.text),
                        QStringLiteral("text %1 px high in %2 px").arg(needH).arg(room.height())});
        return;
    }
    const QStringList lines = qtWrappedLines(label->text(), label->font(), room.width());
    int widest = 0;
    for (const QString &line : lines)
        widest = std::max(widest, int(std::ceil(TextFit::width(line.trimmed(), label->font()))));
    const int needH = int(lines.size()) * fm.lineSpacing();
    if (widest > room.width() + 1)
        out.append({QStringLiteral("clipped"), describe(label, t.text),
                    QStringLiteral("a word %1 px wide in %2 px").arg(widest).arg(room.width())});
    else if (needH > room.height() + fm.leading() + 2)
        out.append({QStringLiteral("clipped"), describe(label, t.text),
                    QStringLiteral("%1 lines need %2 px, has %3 px").arg(lines.size()).arg(needH).arg(room.height())});
    if (t.keepsWords) {
        ShownText wrapped = t;
        wrapped.lines.clear();
        for (const QString &line : lines)
            wrapped.lines << line.trimmed();
        checkBreaks(wrapped, out);
    }
}

inline void checkFit(const ShownText &t, Findings &out)
{
    QWidget *w = t.widget;
    if (auto *fit = qobject_cast<FitLabel *>(w)) {
        const QFontMetrics fm(fit->font());
        const int needH = int(std::max<qsizetype>(1, t.lines.size())) * fm.lineSpacing();
        if (needH > fit->contentsRect().height() + fm.leading() + 2)
            out.append({QStringLiteral("clipped"), describe(w, t.text),
                        QStringLiteral("%1 lines need %2 px, has %3 px").arg(t.lines.size()).arg(needH).arg(fit->contentsRect().height())});
        checkBreaks(t, out);
        return;
    }
    if (auto *label = qobject_cast<QLabel *>(w)) {
        checkLabel(label, t, out);
        return;
    }
    if (auto *chip = qobject_cast<Chip *>(w)) {
        if (chip->heightForWidth(chip->width()) > chip->height() + 1)
            out.append({QStringLiteral("clipped"), describe(w, t.text),
                        QStringLiteral("needs %1 px high, has %2").arg(chip->heightForWidth(chip->width())).arg(chip->height())});
        checkBreaks(t, out);
        return;
    }
    if (qobject_cast<ConnectButton *>(w))
        return; // its label is elided inside the circle on purpose
    if (auto *button = qobject_cast<QAbstractButton *>(w)) {
        const QSize need = button->sizeHint();
        if (need.width() > button->width() + 1 || need.height() > button->height() + 1)
            out.append({QStringLiteral("clipped"), describe(w, t.text),
                        QStringLiteral("needs %1×%2, has %3×%4")
                            .arg(need.width()).arg(need.height()).arg(button->width()).arg(button->height())});
        checkBreaks(t, out);
        return;
    }
    if (auto *combo = qobject_cast<QComboBox *>(w)) {
        QStyleOptionComboBox opt;
        opt.initFrom(combo);
        opt.editable = combo->isEditable();
        opt.frame = combo->hasFrame();
        const QRect edit = combo->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, combo);
        const int need = combo->fontMetrics().height();
        if (edit.height() < need || combo->height() < need + 4)
            out.append({QStringLiteral("clipped"), describe(w, t.text),
                        QStringLiteral("text %1 px high in a field of %2 px (box %3 px)").arg(need).arg(edit.height()).arg(combo->height())});
        return;
    }
    if (auto *edit = qobject_cast<QLineEdit *>(w)) {
        const int need = edit->fontMetrics().height();
        if (edit->height() < need + 4)
            out.append({QStringLiteral("clipped"), describe(w, t.text),
                        QStringLiteral("text %1 px high in a field of %2 px").arg(need).arg(edit->height())});
        return;
    }
    if (qobject_cast<QTabBar *>(w)) {
        const int need = QFontMetrics(t.font).height();
        if (t.rect.height() < need)
            out.append({QStringLiteral("clipped"), describe(w, t.text),
                        QStringLiteral("tab %1 px high for text of %2 px").arg(t.rect.height()).arg(need)});
    }
}

inline Findings textFit(QWidget *root)
{
    Findings out;
    for (const ShownText &t : shownTexts(root))
        checkFit(t, out);
    return out;
}

// ---- children outside what shows them ------------------------------------------

inline bool isScrollViewport(const QWidget *w, const QAbstractScrollArea **area = nullptr)
{
    const auto *owner = w ? qobject_cast<const QAbstractScrollArea *>(w->parentWidget()) : nullptr;
    if (owner && owner->viewport() == w) {
        if (area)
            *area = owner;
        return true;
    }
    return false;
}

// Every shown widget lies inside its parent (Qt cuts off what does not);
// inside a scroll area only the direction that cannot scroll counts.
inline Findings outsideViewport(QWidget *root)
{
    Findings out;
    for (QWidget *w : root->findChildren<QWidget *>()) {
        QWidget *parent = w->parentWidget();
        if (!parent || !shownOnScreen(w) || w->isWindow() || qobject_cast<QScrollBar *>(w)
            || qobject_cast<ModalOverlay *>(w))
            continue;
        if (parent->objectName().endsWith(QLatin1String("container")) && parent->objectName().startsWith(QLatin1String("qt_scrollarea")))
            continue; // the scroll bars' own containers
        const QRect g = w->geometry();
        const QAbstractScrollArea *area = nullptr;
        if (isScrollViewport(parent, &area)) {
            const bool canScrollSideways = area->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff
                                           && area->horizontalScrollBar()->isVisible();
            if (!canScrollSideways && (g.left() < -1 || g.right() > parent->width() + 1))
                out.append({QStringLiteral("outside"), describe(w),
                            QStringLiteral("%1 px wide at x=%2 in a viewport %3 px wide")
                                .arg(g.width()).arg(g.left()).arg(parent->width())});
            continue;
        }
        const QRect room = parent->rect().adjusted(-1, -1, 1, 1);
        if (!room.contains(g))
            out.append({QStringLiteral("outside"), describe(w),
                        QStringLiteral("at %1,%2 %3×%4 in a parent of %5×%6")
                            .arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height())
                            .arg(parent->width()).arg(parent->height())});
    }
    return out;
}

// ---- contrast -------------------------------------------------------------------

struct Ink {
    QColor background;
    QColor text;
    double ratio = 21;
};

// What a text region of a rendered screen shows: its background is the
// colour most of it has, its ink the pixel that stands out most.
inline Ink measureInk(const QImage &image, const QRect &region)
{
    const QRect r = region.intersected(image.rect());
    Ink ink;
    if (r.isEmpty())
        return ink;
    // The exact colour most pixels have: a fill is one colour, and text
    // with its anti-aliased edges covers far fewer pixels than it.
    QHash<QRgb, int> counts;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        const QRgb *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = r.left(); x <= r.right(); ++x)
            ++counts[row[x] | 0xff000000u];
    }
    QRgb mode = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            mode = it.key();
        }
    }
    ink.background = QColor::fromRgb(mode);
    double best = 1;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        const QRgb *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = QColor::fromRgb(row[x]);
            const double ratio = Theme::contrastRatio(c, ink.background);
            if (ratio > best) {
                best = ratio;
                ink.text = c;
            }
        }
    }
    ink.ratio = best;
    return ink;
}

// The colour a widget says its text has.
inline QColor declaredInk(const ShownText &t)
{
    QWidget *w = t.widget;
    if (auto *connect = qobject_cast<ConnectButton *>(w))
        return connect->labelColour();
    if (qobject_cast<QComboBox *>(w) || qobject_cast<QLineEdit *>(w))
        return w->palette().color(QPalette::Text);
    if (qobject_cast<QAbstractButton *>(w) && !qobject_cast<QCheckBox *>(w) && !qobject_cast<QRadioButton *>(w))
        return w->palette().color(QPalette::ButtonText);
    return w->palette().color(w->foregroundRole());
}

// Every enabled text below `scope` (default: the whole window) against what
// it is drawn on, in the rendered window (`image` is the window grabbed at
// its device pixel ratio). Under an open sheet or dialog only its own texts
// count: what lies under the scrim is dimmed on purpose.
inline Findings contrast(QWidget *window, const QImage &image, QWidget *scope = nullptr)
{
    Findings out;
    const qreal dpr = image.devicePixelRatio();
    for (const ShownText &t : shownTexts(scope ? scope : window)) {
        if (!t.widget->isEnabled())
            continue;
        // A flag or another emoji alone is a picture, not a text.
        if (std::none_of(t.text.begin(), t.text.end(), [](QChar c) { return c.isLetterOrNumber(); }))
            continue;
        const double need = Theme::minimumContrastFor(t.font);
        if (auto *connect = qobject_cast<ConnectButton *>(t.widget)) {
            for (const QColor &fill : {connect->colour(), Theme::pressed(connect->colour())}) {
                const double ratio = Theme::contrastRatio(Theme::textOn(fill), fill);
                if (ratio < need)
                    out.append({QStringLiteral("contrast"), describe(t.widget, t.text),
                                QStringLiteral("%1 on %2: %3:1, needs %4:1")
                                    .arg(Theme::textOn(fill).name(), fill.name()).arg(ratio, 0, 'f', 2).arg(need)});
            }
            if (connect->labelColour() != Theme::textOn(connect->isDown() ? Theme::pressed(connect->colour()) : connect->colour()))
                out.append({QStringLiteral("contrast"), describe(t.widget, t.text), QStringLiteral("label not in the fill's ink")});
            continue;
        }
        // Only the part on screen: a row scrolled out of its viewport, or cut
        // by its parent, shows nothing to read.
        const QRect onScreen = t.rect.intersected(t.widget->visibleRegion().boundingRect());
        if (onScreen.height() < QFontMetrics(t.font).height() / 2 || onScreen.width() < 4)
            continue;
        const QRect inWindow(t.widget->mapTo(window, onScreen.topLeft()), onScreen.size());
        const QRect px(QPoint(int(inWindow.left() * dpr), int(inWindow.top() * dpr)),
                       QSize(int(inWindow.width() * dpr), int(inWindow.height() * dpr)));
        const Ink ink = measureInk(image, px);
        if (ink.ratio >= need)
            continue;
        // Thin strokes at small sizes may never reach their full colour on
        // screen; the colour the widget declares decides then.
        const QColor declared = Theme::composite(declaredInk(t), ink.background);
        const double declaredRatio = Theme::contrastRatio(declared, ink.background);
        if (declaredRatio >= need && ink.ratio >= need * 0.8)
            continue;
        out.append({QStringLiteral("contrast"), describe(t.widget, t.text),
                    QStringLiteral("%1 on %2: %3:1, needs %4:1")
                        .arg(ink.text.isValid() ? ink.text.name() : declared.name(), ink.background.name())
                        .arg(std::max(ink.ratio, 1.0), 0, 'f', 2)
                        .arg(need)});
    }
    return out;
}

// ---- languages --------------------------------------------------------------------

inline bool hasCjk(const QString &text)
{
    for (QChar c : text) {
        const auto s = c.script();
        if (s == QChar::Script_Han || s == QChar::Script_Hiragana || s == QChar::Script_Katakana)
            return true;
    }
    return false;
}

// The parts of every text of `language` that no text of `other` contains:
// seeing one of them on a screen shown in `other` means a text stayed behind.
inline QStringList fragmentsOnlyIn(const QString &language, const QString &other)
{
    QStringList otherTexts;
    for (const QString &key : textTableKeys())
        otherTexts << trIn(other, key);
    for (const QString &code : countryCodes())
        otherTexts << countryDisplayNameIn(other, code, code);
    // Each language's own name is shown the same in every language.
    for (const QString &code : {QStringLiteral("zh_CN"), QStringLiteral("zh_TW"), QStringLiteral("en"), QStringLiteral("ja")})
        otherTexts << SettingsPage::languageName(code);
    const QString otherAll = otherTexts.join(QChar(0x1F));
    QStringList candidates;
    for (const QString &key : textTableKeys()) {
        static const QRegularExpression placeholder(QStringLiteral("\\{[a-zA-Z_]+\\}"));
        for (const QString &part : trIn(language, key).split(placeholder))
            candidates << part.trimmed();
    }
    for (const QString &code : countryCodes())
        candidates << countryDisplayNameIn(language, code, code);
    QStringList out;
    for (const QString &c : candidates) {
        const bool longEnough = hasCjk(c) ? c.size() >= 2 : (c.size() >= 6 && c.contains(QRegularExpression(QStringLiteral("[A-Za-z]{3}"))));
        if (longEnough && !otherAll.contains(c) && !out.contains(c))
            out << c;
    }
    return out;
}

// Texts still in `previous` on a screen now in `current`.
inline Findings staleTexts(const QStringList &texts, const QString &previous, const QString &current)
{
    static QHash<QString, QStringList> cache;
    const QString cacheKey = previous + QLatin1Char('>') + current;
    if (!cache.contains(cacheKey))
        cache.insert(cacheKey, fragmentsOnlyIn(previous, current));
    const QStringList &fragments = cache[cacheKey];
    Findings out;
    for (const QString &text : texts) {
        for (const QString &f : fragments) {
            if (text.contains(f)) {
                out.append({QStringLiteral("stale-language"), QStringLiteral("\"") + shortText(text) + QLatin1Char('"'),
                            QStringLiteral("still %1 (\"%2\") after the change to %3").arg(previous, f, current)});
                break;
            }
        }
    }
    return out;
}

// Whether the screen shows at least one text that only `language` has.
inline bool showsLanguage(const QStringList &texts, const QString &language)
{
    static QHash<QString, QStringList> cache;
    if (!cache.contains(language)) {
        QStringList only;
        for (const QString &other : {QStringLiteral("zh_CN"), QStringLiteral("zh_TW"), QStringLiteral("en"), QStringLiteral("ja")}) {
            if (other == language)
                continue;
            const QStringList f = fragmentsOnlyIn(language, other);
            only = only.isEmpty() ? f : QStringList(QSet<QString>(only.begin(), only.end()).intersect(QSet<QString>(f.begin(), f.end())).values());
        }
        // Some keys carry one language's text in another on purpose (a
        // Traditional Chinese entry that is the Simplified text), so a part
        // that differs from the same key's text in every other language tells
        // the language too, even where another key's text holds it.
        static const QRegularExpression placeholder(QStringLiteral("\\{[a-zA-Z_]+\\}"));
        for (const QString &key : textTableKeys()) {
            for (QString part : trIn(language, key).split(placeholder)) {
                part = part.trimmed();
                const bool longEnough = hasCjk(part) ? part.size() >= 2
                                                     : (part.size() >= 6 && part.contains(QRegularExpression(QStringLiteral("[A-Za-z]{3}"))));
                if (!longEnough || only.contains(part))
                    continue;
                bool elsewhere = false;
                for (const QString &other : {QStringLiteral("zh_CN"), QStringLiteral("zh_TW"), QStringLiteral("en"), QStringLiteral("ja")})
                    elsewhere = elsewhere || (other != language && trIn(other, key).contains(part));
                if (!elsewhere)
                    only << part;
            }
        }
        cache.insert(language, only);
    }
    for (const QString &text : texts)
        for (const QString &f : cache[language])
            if (text.contains(f))
                return true;
    return false;
}

} // namespace velto::testing::checks
