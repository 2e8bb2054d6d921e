#pragma once

// What a demanding user checks on every screen, as functions over a shown
// window: texts cut off or broken inside a word, children outside the
// space that shows them, text too faint against what it is drawn on, and
// texts left in the language before a change. The screen walker runs them
// on every screen, sheet and dialog; screen_checks_uitest shows that each
// one finds the fault it is for.

#include "app/core/locale_controller.h"
#include "app/core/region_catalogue.h"
#include "app/core/region_picker_model.h"
#include "app/core/text_table.h"
#include "app/home/connect_button.h"
#include "app/ui/button_factory.h"
#include "app/ui/chip.h"
#include "app/ui/drawn_text.h"
#include "app/ui/drawn_text_recorder.h"
#include "app/ui/fit_label.h"
#include "app/ui/modal_overlay.h"
#include "app/ui/picker_field.h"
#include "app/screens/elided_label.h"
#include "app/screens/settings_page.h"
#include "app/ui/text_fit.h"
#include "app/ui/theme.h"
#include "shell/same_in_every_language.h"

#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QTabBar>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <optional>

namespace velto::testing::checks {

struct Finding {
    QString kind;  // clipped, broken-word, one-line-wrapped, outside, contrast, stale-language, wrong-language
    QString where; // the widget: class, object name, its text
    QString detail;
    const QWidget *widget = nullptr; // the text's widget, where a screen may allow what was found
    QString line() const { return kind + QStringLiteral(": ") + where + QStringLiteral(" — ") + detail; }
};
using Findings = QList<Finding>;

inline bool isLatinLetter(QChar c)
{
    return c.isLetter() && c.script() == QChar::Script_Latin;
}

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
    ShownText(QWidget *widget, QString text, QFont font, QRect rect, QStringList lines = {}, bool keepsWords = false)
        : widget(widget), text(std::move(text)), font(std::move(font)), rect(rect), lines(std::move(lines)),
          keepsWords(keepsWords)
    {
    }
    QWidget *widget = nullptr;
    QString text;
    QFont font;
    QRect rect;          // in the widget's coordinates
    QStringList lines;   // as shown, when wrapped by the kit or by a button label
    bool keepsWords = false; // its breaks must fall between words
    // Painted by custom paint code through DrawnText: the colour it was
    // drawn in, what it covers, and the text before it was elided.
    bool drawn = false;
    QColor ink;
    QRect bounds;
    QString wholeText;
    int flags = 0;
};

// Whether a widget's painted texts are already read from the widget itself.
inline bool readAsWidget(const QWidget *w);

inline bool isKitPainted(const QWidget *w)
{
    return qobject_cast<const Chip *>(w) || qobject_cast<const ConnectButton *>(w);
}

inline bool readAsWidget(const QWidget *w)
{
    return isKitPainted(w) || qobject_cast<const FitLabel *>(w);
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
        } else if (auto *elided = qobject_cast<ElidedLabel *>(w)) {
            if (!elided->fullText().isEmpty())
                out.append({w, elided->fullText(), elided->font(), elided->contentsRect()});
        } else if (auto *label = qobject_cast<QLabel *>(w)) {
            if (label->text().isEmpty())
                continue;
            // Every wrapped text breaks between words, whatever its weight.
            out.append({w, plainTextOf(label), label->font(), label->contentsRect(), {}, label->wordWrap()});
        } else if (auto *chip = qobject_cast<Chip *>(w)) {
            if (!chip->text().isEmpty())
                out.append({w, chip->text(), chip->font(), chip->rect(), chip->visibleLines(), true});
        } else if (auto *connect = qobject_cast<ConnectButton *>(w)) {
            out.append({w, connect->label(), Theme::font(TextRole::ConnectLabel), connect->rect(), {}, false});
        } else if (auto *button = qobject_cast<QAbstractButton *>(w)) {
            const QString text = buttonText(button);
            // A picker field's text is read from what it paints (cut to its width).
            if (text.isEmpty() || isKitPainted(w) || qobject_cast<PickerField *>(w))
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
    // Texts painted by item delegates and custom paint code in the last
    // paint of the window (the walker grabs it before reading).
    QSet<QString> seen;
    const DrawnTextRecorder *recorder = DrawnTextRecorder::of(root);
    const QList<DrawnText::Record> drawn = recorder ? recorder->records() : QList<DrawnText::Record>{};
    for (const DrawnText::Record &r : drawn) {
        QWidget *w = r.widget.data();
        if (!w || (w != root && !root->isAncestorOf(w)) || !shownOnScreen(w) || readAsWidget(w))
            continue;
        if (!QRect(QPoint(0, 0), w->size()).intersects(r.bounds))
            continue;
        const QString key = QString::number(quintptr(w)) + QLatin1Char('|') + QString::number(r.bounds.x()) + QLatin1Char(',')
                            + QString::number(r.bounds.y()) + QLatin1Char('|') + r.text;
        if (seen.contains(key))
            continue;
        seen.insert(key);
        ShownText t{w, r.text, r.font, r.box, {}, false};
        t.drawn = true;
        t.ink = r.colour;
        t.bounds = r.bounds;
        t.wholeText = r.wholeText;
        t.flags = r.flags;
        out.append(t);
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
            // After the hyphen of a Latin compound ("Zero-/Privacy") is a
            // break between words too.
            const bool afterHyphen = before == QLatin1Char('-') && at >= 2 && isLatinLetter(t.text.at(at - 2))
                                     && isLatinLetter(t.text.at(at));
            // An address is one word wherever its punctuation would allow a break.
            qsizetype tokenStart = at, tokenEnd = at;
            while (tokenStart > 0 && !t.text.at(tokenStart - 1).isSpace())
                --tokenStart;
            while (tokenEnd < t.text.size() && !t.text.at(tokenEnd).isSpace())
                ++tokenEnd;
            static const QRegularExpression address(QStringLiteral("://|^[\\w-]+(\\.[\\w-]+)+$"));
            const bool inAddress = !before.isSpace() && t.text.mid(tokenStart, tokenEnd - tokenStart).contains(address);
            bool allowed = before.isSpace() || (!inAddress && (afterHyphen || TextFit::mayBreakBefore(t.text, at)));
            const bool oneWord = TextFit::words(t.text).size() == 1;
            // A paragraph breaks where native text may (between two
            // ideographs or kana); a title, a button, a chip and a one-word
            // text keep each word whole where the line has room for it.
            const bool keepsWholeWords = oneWord || t.font.weight() >= QFont::DemiBold
                                         || qobject_cast<const QAbstractButton *>(t.widget);
            if (allowed && keepsWholeWords && !before.isSpace() && !afterHyphen && !TextFit::isWordBoundary(t.text, at)) {
                qsizetype wordStart = at, wordEnd = at;
                while (wordStart > 0 && !TextFit::isWordBoundary(t.text, wordStart) && !t.text.at(wordStart - 1).isSpace())
                    --wordStart;
                while (wordEnd < t.text.size() && !TextFit::isWordBoundary(t.text, wordEnd) && !t.text.at(wordEnd).isSpace())
                    ++wordEnd;
                const QString word = t.text.mid(wordStart, wordEnd - wordStart);
                allowed = TextFit::width(word, t.font) > t.rect.width() + 1;
            }
            if (!allowed) {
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

// Where a label lays out its text: inside its contents and margin.
inline QRect labelRoom(const QLabel *label)
{
    return label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
}

// The room a rich-text label's document needs, wrapped to `room` where the
// label wraps.
inline QSize richTextNeed(const QLabel *label, const QRect &room)
{
    QTextDocument doc;
    doc.setDefaultFont(label->font());
    doc.setDocumentMargin(0);
    doc.setHtml(label->text());
    if (label->wordWrap())
        doc.setTextWidth(room.width());
    return {int(std::ceil(doc.idealWidth())), int(std::ceil(doc.size().height()))};
}

inline void checkLabel(QLabel *label, const ShownText &t, Findings &out)
{
    const QRect room = labelRoom(label);
    const QFontMetrics fm(label->font());
    if (isRichLabel(label)) {
        const QSize need = richTextNeed(label, room);
        const int needW = need.width();
        const int needH = need.height();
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

inline void checkDrawn(const ShownText &t, Findings &out)
{
    QWidget *w = t.widget;
    if (t.wholeText != t.text) {
        out.append({QStringLiteral("elided"), describe(w, t.wholeText),
                    QStringLiteral("painted cut to \"%1\" in %2 px").arg(shortText(t.text)).arg(t.rect.width()), w});
        return;
    }
    const QFontMetrics fm(t.font);
    if (t.flags & Qt::TextWordWrap) {
        const QStringList lines = qtWrappedLines(t.text, t.font, t.rect.width());
        if (int(lines.size()) * fm.lineSpacing() > t.rect.height() + fm.leading() + 2)
            out.append({QStringLiteral("clipped"), describe(w, t.text),
                        QStringLiteral("painted in %1 lines in %2 px").arg(lines.size()).arg(t.rect.height())});
        ShownText wrapped = t;
        for (const QString &line : lines)
            wrapped.lines << line.trimmed();
        checkBreaks(wrapped, out);
    } else {
        const int needW = int(std::ceil(TextFit::width(t.text, t.font)));
        if (needW > t.rect.width() + 1)
            out.append({QStringLiteral("clipped"), describe(w, t.text),
                        QStringLiteral("painted %1 px wide in %2 px").arg(needW).arg(t.rect.width())});
        else if (fm.height() > t.rect.height() + 2)
            out.append({QStringLiteral("clipped"), describe(w, t.text),
                        QStringLiteral("painted %1 px high in %2 px").arg(fm.height()).arg(t.rect.height())});
    }
    // Painted rows scroll up and down in their viewport; sideways nothing does.
    const QRect room = QRect(QPoint(0, 0), w->size()).adjusted(-1, -1, 1, 1);
    const bool outside = isScrollViewport(w) ? (t.bounds.left() < room.left() || t.bounds.right() > room.right())
                                             : !room.contains(t.bounds);
    if (outside)
        out.append({QStringLiteral("outside"), describe(w, t.text),
                    QStringLiteral("painted at %1,%2 %3×%4 on a widget of %5×%6")
                        .arg(t.bounds.x()).arg(t.bounds.y()).arg(t.bounds.width()).arg(t.bounds.height())
                        .arg(w->width()).arg(w->height())});
}

inline void checkFit(const ShownText &t, Findings &out)
{
    QWidget *w = t.widget;
    if (t.drawn) {
        checkDrawn(t, out);
        return;
    }
    if (auto *fit = qobject_cast<FitLabel *>(w)) {
        if (fit->isElided())
            out.append({QStringLiteral("elided"), describe(w, t.text),
                        QStringLiteral("cut with an ellipsis in %1 px").arg(fit->contentsRect().width()), w});
        const QFontMetrics fm(fit->font());
        const int needH = int(std::max<qsizetype>(1, t.lines.size())) * fm.lineSpacing();
        if (needH > fit->contentsRect().height() + fm.leading() + 2)
            out.append({QStringLiteral("clipped"), describe(w, t.text),
                        QStringLiteral("%1 lines need %2 px, has %3 px").arg(t.lines.size()).arg(needH).arg(fit->contentsRect().height())});
        checkBreaks(t, out);
        return;
    }
    if (auto *elided = qobject_cast<ElidedLabel *>(w)) {
        // A name cut short where the screen had room to show it.
        if (elided->text() != elided->fullText())
            out.append({QStringLiteral("elided"), describe(w, t.text),
                        QStringLiteral("cut to \"%1\" in %2 px").arg(shortText(elided->text())).arg(elided->contentsRect().width()), w});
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
        // A button says what it does in one line.
        if (t.lines.size() > 1)
            out.append({QStringLiteral("two-line-button"), describe(w, t.text),
                        QStringLiteral("label on %1 lines").arg(t.lines.size())});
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
        // The choice shows whole: the style cuts a choice wider than its
        // field with an ellipsis.
        int room = edit.width();
        if (!combo->itemIcon(combo->currentIndex()).isNull())
            room -= combo->iconSize().width() + Theme::kPadSmall / 2 + 1;
        const int needW = int(std::ceil(TextFit::width(t.text, combo->font())));
        if (needW > room + 1)
            out.append({QStringLiteral("elided"), describe(w, t.text),
                        QStringLiteral("drop-down's choice %1 px wide in a field of %2 px").arg(needW).arg(room), w});
        return;
    }
    if (auto *edit = qobject_cast<QLineEdit *>(w)) {
        const int need = edit->fontMetrics().height();
        if (edit->height() < need + 4)
            out.append({QStringLiteral("clipped"), describe(w, t.text),
                        QStringLiteral("text %1 px high in a field of %2 px").arg(need).arg(edit->height())});
        // A hint wider than the field is cut with an ellipsis: the room is
        // the field's contents less its margins and the icons at its ends.
        if (edit->text().isEmpty()) {
            QStyleOptionFrame opt;
            opt.initFrom(edit);
            opt.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, edit) : 0;
            QRect room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &opt, edit).marginsRemoved(edit->textMargins());
            for (QWidget *side : edit->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
                if (!side->isVisible())
                    continue;
                if (side->geometry().center().x() < edit->width() / 2)
                    room.setLeft(std::max(room.left(), side->geometry().right() + 1));
                else
                    room.setRight(std::min(room.right(), side->geometry().left() - 1));
            }
            const int roomW = room.width() - 4; // the field's own margin each side
            const int needW = int(std::ceil(TextFit::width(t.text, edit->font())));
            if (needW > roomW + 1)
                out.append({QStringLiteral("elided"), describe(w, t.text),
                            QStringLiteral("hint %1 px wide in a field of %2 px").arg(needW).arg(roomW), w});
        }
        return;
    }
    if (qobject_cast<QTabBar *>(w)) {
        const int need = QFontMetrics(t.font).height();
        if (t.rect.height() < need)
            out.append({QStringLiteral("clipped"), describe(w, t.text),
                        QStringLiteral("tab %1 px high for text of %2 px").arg(t.rect.height()).arg(need)});
        // A tab narrower than its text shows it cut with an ellipsis.
        const int needW = int(std::ceil(TextFit::width(t.text, t.font)));
        if (needW > t.rect.width())
            out.append({QStringLiteral("elided"), describe(w, t.text),
                        QStringLiteral("tab %1 px wide for text of %2 px").arg(t.rect.width()).arg(needW), w});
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
    // The image's pixels of the part of `area` (in the text's widget) that
    // is on screen; none when too little of the text shows to be read.
    const auto pixelsOnScreen = [&](const ShownText &t, const QRect &area) -> std::optional<QRect> {
        const QRect onScreen = area.intersected(t.widget->visibleRegion().boundingRect());
        if (onScreen.height() < QFontMetrics(t.font).height() / 2 || onScreen.width() < 4)
            return std::nullopt;
        const QRect inWindow(t.widget->mapTo(window, onScreen.topLeft()), onScreen.size());
        return QRect(QPoint(int(inWindow.left() * dpr), int(inWindow.top() * dpr)),
                     QSize(int(inWindow.width() * dpr), int(inWindow.height() * dpr)));
    };
    for (const ShownText &t : shownTexts(scope ? scope : window)) {
        if (!t.widget->isEnabled())
            continue;
        // A flag or another emoji alone is a picture, not a text.
        if (std::none_of(t.text.begin(), t.text.end(), [](QChar c) { return c.isLetterOrNumber(); }))
            continue;
        const double need = Theme::minimumContrastFor(t.font);
        if (t.drawn) {
            // A painted text says the colour it was drawn in; the background
            // is what the rendered screen shows around it.
            const std::optional<QRect> px = pixelsOnScreen(t, t.bounds);
            if (!px)
                continue;
            const Ink ink = measureInk(image, *px);
            const QColor drawnInk = Theme::composite(t.ink, ink.background);
            const double ratio = Theme::contrastRatio(drawnInk, ink.background);
            if (ratio < need)
                out.append({QStringLiteral("contrast"), describe(t.widget, t.text),
                            QStringLiteral("painted %1 on %2: %3:1, needs %4:1")
                                .arg(drawnInk.name(), ink.background.name())
                                .arg(ratio, 0, 'f', 2)
                                .arg(need)});
            continue;
        }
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
        const std::optional<QRect> px = pixelsOnScreen(t, t.rect);
        if (!px)
            continue;
        const Ink ink = measureInk(image, *px);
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
        // A name shown the same in every language (a package as the service
        // names it) is no sign of a text left behind.
        if (longEnough && !otherAll.contains(c) && !out.contains(c) && !sameInEveryLanguage().contains(c))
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

// ---- every text in the screen's language ---------------------------------------------

// The parts a text of `language` is made of: each key's text between its
// placeholders, the country names and the names of the languages, and the
// texts that are the same in every language; longest first, so a long part
// is taken out before a shorter one inside it.
inline const QStringList &partsOf(const QString &language)
{
    static QHash<QString, QStringList> cache;
    if (!cache.contains(language)) {
        static const QRegularExpression placeholder(QStringLiteral("\\{[a-zA-Z_]+\\}"));
        QSet<QString> parts;
        for (const QString &key : textTableKeys())
            for (const QString &part : trIn(language, key).split(placeholder))
                for (const QString &line : part.split(QLatin1Char('\n')))
                    if (!line.trimmed().isEmpty())
                        parts.insert(line.trimmed());
        for (const QString &code : countryCodes()) {
            parts.insert(countryDisplayNameIn(language, code, code));
            parts.insert(code); // codes read the same in every language
        }
        for (const QString &code : {QStringLiteral("zh_CN"), QStringLiteral("zh_TW"), QStringLiteral("en"), QStringLiteral("ja")})
            parts.insert(SettingsPage::languageName(code));
        // The region tables' continent and sub-region names in the language:
        // a code the table lacks has no name in any language.
        {
            // Read in a controller of their own, in force while it lives.
            LocaleController reading;
            reading.setLanguageChoiceSilently(language);
            for (const Continent &continent : builtinRegionCatalogue()) {
                parts.insert(RegionPickerModel::localizeContinent(continent.continentCode, QString()));
                for (const SubRegion &sub : continent.subRegions)
                    parts.insert(RegionPickerModel::localizeSubRegion(sub.subRegionCode, QString()));
            }
            parts.remove(QString());
        }
        for (const QString &same : sameInEveryLanguage())
            parts.insert(same);
        QStringList sorted(parts.begin(), parts.end());
        std::sort(sorted.begin(), sorted.end(), [](const QString &a, const QString &b) {
            return a.size() != b.size() ? a.size() > b.size() : a < b;
        });
        cache.insert(language, sorted);
    }
    return cache[language];
}

// Takes every whole occurrence of `part` out of `rest`: a part that begins
// or ends with a Latin letter only where it is not inside a longer word.
inline void takeOut(QString &rest, const QString &part)
{
    const bool wordStart = isLatinLetter(part.front());
    const bool wordEnd = isLatinLetter(part.back());
    for (qsizetype at = rest.indexOf(part); at >= 0; at = rest.indexOf(part, at)) {
        const qsizetype end = at + part.size();
        const bool inside = (wordStart && at > 0 && isLatinLetter(rest.at(at - 1)))
                            || (wordEnd && end < rest.size() && isLatinLetter(rest.at(end)));
        if (inside) {
            ++at;
            continue;
        }
        rest.replace(at, part.size(), QStringLiteral("\x1f"));
        at += 1;
    }
}

// What is left of `text` once every part of `language` and everything that
// reads the same in every language (numbers, sizes, addresses, codes) is
// taken out: words the screen's language does not have. Empty when the
// text is all in the language.
inline QString foreignWords(const QString &rest);

inline QString foreignPartOfLine(QString shown, const QString &language);

inline QString foreignPartOf(const QString &text, const QString &language)
{
    // Marks that only keep words together or allow a break show nothing;
    // a space that does not break is a space.
    QString shown = text;
    for (QChar invisible : {QChar(0x2060), QChar(0x200B), QChar(0x200C), QChar(0x200D), QChar(0xFEFF), QChar(0x00AD)})
        shown.remove(invisible);
    shown.replace(QChar(0x00A0), QLatin1Char(' '));
    shown.replace(QChar(0x202F), QLatin1Char(' '));
    // A label broken into lines by hand stands for the text at a space
    // (Latin) or at no space (Chinese, Japanese).
    if (!shown.contains(QLatin1Char('\n')))
        return foreignPartOfLine(shown, language);
    const QString atSpace = foreignPartOfLine(QString(shown).replace(QLatin1Char('\n'), QLatin1Char(' ')), language);
    if (atSpace.isEmpty())
        return atSpace;
    const QString joined = foreignPartOfLine(QString(shown).remove(QLatin1Char('\n')), language);
    return joined.size() < atSpace.size() ? joined : atSpace;
}

inline QString foreignPartOfLine(QString shown, const QString &language)
{
    // A text cut with an ellipsis ends in the beginning of a part.
    if (shown.endsWith(QChar(0x2026))) {
        shown.chop(1);
        for (qsizetype k = 0; k < shown.size(); ++k) {
            const QString tail = shown.mid(k);
            const bool begins = std::any_of(partsOf(language).begin(), partsOf(language).end(),
                                            [&](const QString &part) { return part.size() > tail.size() && part.startsWith(tail); });
            if (begins) {
                shown = shown.left(k) + QStringLiteral("\x1f");
                break;
            }
        }
    }
    auto takeParts = [&](QString &rest) {
        for (const QString &part : partsOf(language))
            if (part.size() <= rest.size())
                takeOut(rest, part);
    };
    auto takePatterns = [](QString &rest) {
        for (const QRegularExpression &pattern : sameInEveryLanguagePatterns())
            rest.replace(pattern, QStringLiteral("\x1f"));
    };
    // A table text may hold a number or an address ("(0 cost)", "e.g.
    // openai.com") and an address may hold a word of the table: the text
    // is in the language when either order accounts for all of it.
    QString partsFirst = shown;
    takeParts(partsFirst);
    takePatterns(partsFirst);
    const QString left = foreignWords(partsFirst);
    if (left.isEmpty())
        return left;
    QString patternsFirst = shown;
    takePatterns(patternsFirst);
    takeParts(patternsFirst);
    const QString right = foreignWords(patternsFirst);
    return right.size() < left.size() ? right : left;
}

// Left over: a Latin word of two letters or more, or any Chinese or
// Japanese character.
inline QString foreignWords(const QString &rest)
{
    QStringList words;
    QString word;
    auto flush = [&] {
        const bool cjk = hasCjk(word);
        if ((cjk && !word.isEmpty()) || word.size() >= 2)
            words << word;
        word.clear();
    };
    for (QChar c : rest) {
        const bool cjk = c.script() == QChar::Script_Han || c.script() == QChar::Script_Hiragana
                         || c.script() == QChar::Script_Katakana;
        if (isLatinLetter(c) || cjk)
            word += c;
        else
            flush();
    }
    flush();
    return words.join(QLatin1Char(' '));
}

// Every text the screen shows that is not in `language`, and English
// counts of one with a plural noun ("1 regions").
inline Findings outOfLanguage(const QStringList &texts, const QString &language)
{
    Findings out;
    QSet<QString> seen;
    static const QRegularExpression oneOfMany(QStringLiteral("(?<![\\d.,])\\b1 [a-z]+s\\b"));
    for (const QString &text : texts) {
        if (seen.contains(text))
            continue;
        seen.insert(text);
        if (language == QLatin1String("en") && text.contains(oneOfMany))
            out.append({QStringLiteral("plural"), QStringLiteral("\"") + shortText(text) + QLatin1Char('"'),
                        QStringLiteral("\"%1\": one with a plural noun").arg(oneOfMany.match(text).captured())});
        const QString foreign = foreignPartOf(text, language);
        if (!foreign.isEmpty())
            out.append({QStringLiteral("wrong-language"), QStringLiteral("\"") + shortText(text) + QLatin1Char('"'),
                        QStringLiteral("\"%1\" is no text of %2").arg(shortText(foreign), language)});
    }
    return out;
}

// ---- texts over texts ------------------------------------------------------------------

// What a shown text covers, in its widget's coordinates.
inline QRect inkBox(const ShownText &t)
{
    if (t.drawn)
        return t.bounds;
    const QFontMetrics fm(t.font);
    auto sized = [&](const QStringList &lines, const QRect &room, Qt::Alignment align) {
        int widest = 0;
        for (const QString &line : lines)
            widest = std::max(widest, int(std::ceil(TextFit::width(line.trimmed(), t.font))));
        const QSize need(std::min(widest, room.width()), std::min(int(lines.size()) * fm.lineSpacing(), room.height()));
        return QStyle::alignedRect(t.widget->layoutDirection(), align, need, room);
    };
    if (auto *fit = qobject_cast<FitLabel *>(t.widget))
        return sized(t.lines.isEmpty() ? QStringList{t.text} : t.lines, t.rect, fit->alignment());
    if (auto *label = qobject_cast<QLabel *>(t.widget)) {
        const QRect room = labelRoom(label);
        if (isRichLabel(label)) {
            const QSize need = richTextNeed(label, room).boundedTo(room.size());
            return QStyle::alignedRect(label->layoutDirection(), label->alignment(), need, room);
        }
        const QStringList lines = label->wordWrap() ? qtWrappedLines(label->text(), label->font(), room.width())
                                                    : label->text().split(QLatin1Char('\n'));
        return sized(lines, room, label->alignment());
    }
    if (qobject_cast<QAbstractButton *>(t.widget) && !qobject_cast<Chip *>(t.widget)
        && !qobject_cast<QCheckBox *>(t.widget) && !qobject_cast<QRadioButton *>(t.widget))
        return sized(t.lines.isEmpty() ? QStringList{t.text} : t.lines, t.rect, Qt::AlignCenter);
    return t.rect;
}

inline bool inSnackBar(const QWidget *w)
{
    for (; w; w = w->parentWidget())
        if (w->objectName() == QLatin1String("snackBar"))
            return true;
    return false;
}

// No two texts below `root` cover the same place on the screen.
inline Findings overlappingTexts(QWidget *root)
{
    struct Placed {
        ShownText text;
        QRect box; // in root's coordinates, the part on screen
    };
    QList<Placed> placed;
    for (const ShownText &t : shownTexts(root)) {
        if (std::none_of(t.text.begin(), t.text.end(), [](QChar c) { return c.isLetterOrNumber(); }))
            continue;
        const QRect visible = inkBox(t).intersected(t.widget->visibleRegion().boundingRect());
        if (visible.width() < 2 || visible.height() < 2)
            continue;
        placed.append({t, QRect(t.widget->mapTo(root, visible.topLeft()), visible.size())});
    }
    Findings out;
    for (qsizetype i = 0; i < placed.size(); ++i) {
        for (qsizetype k = i + 1; k < placed.size(); ++k) {
            const Placed &a = placed.at(i);
            const Placed &b = placed.at(k);
            // The tabs of one bar are one widget's texts side by side.
            if (a.text.widget == b.text.widget && !a.text.drawn)
                continue;
            // A snack bar floats over the screen on its own opaque bar for a
            // few seconds: what it covers is hidden, not overlapped.
            if (inSnackBar(a.text.widget) != inSnackBar(b.text.widget))
                continue;
            const QRect both = a.box.intersected(b.box);
            if (both.width() <= 2 || both.height() <= 2)
                continue;
            out.append({QStringLiteral("overlap"), describe(a.text.widget, a.text.text),
                        QStringLiteral("covers %1 (%2×%3 px in common)")
                            .arg(describe(b.text.widget, b.text.text)).arg(both.width()).arg(both.height())});
        }
    }
    return out;
}

// ---- the main action in sight ----------------------------------------------------------

// Known by what the kit made it, however its style sheet is written.
inline bool isFilledButton(const QPushButton *button)
{
    return button->property(ButtonFactory::kKindProperty).toString() == QLatin1String(ButtonFactory::kFilled);
}

// A sheet's or dialog's filled buttons (its main actions) are in sight when
// it opens: none starts below the fold of a scrolling body or is cut by it.
inline Findings actionsOutOfSight(QWidget *scope)
{
    Findings out;
    for (QPushButton *button : scope->findChildren<QPushButton *>()) {
        if (!shownOnScreen(button) || !isFilledButton(button))
            continue;
        for (QWidget *up = button->parentWidget(); up && up != scope; up = up->parentWidget()) {
            if (!isScrollViewport(up))
                continue;
            const QRect r(button->mapTo(up, QPoint(0, 0)), button->size());
            if (!up->rect().adjusted(-1, -1, 1, 1).contains(r))
                out.append({QStringLiteral("out-of-sight"), describe(button, buttonText(button)),
                            QStringLiteral("main action at y=%1..%2 of a scrolling body %3 px high")
                                .arg(r.top()).arg(r.bottom()).arg(up->height())});
            break;
        }
    }
    return out;
}

// ---- texts cut with an ellipsis ---------------------------------------------------------

inline bool hasLetters(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLetterOrNumber(); });
}

// Whether `shown` holds an ellipsis that no text of `language` holds there:
// what is left once every text of the language with an ellipsis of its own
// ("Connecting…") is taken out.
inline bool cutWithEllipsis(const QString &shown, const QString &language)
{
    static const QChar ellipsis(0x2026);
    if (!shown.contains(ellipsis))
        return false;
    QString rest = shown;
    for (const QString &part : partsOf(language))
        if (part.contains(ellipsis) && part.size() <= rest.size())
            rest.replace(part, QStringLiteral("\x1f"));
    return rest.contains(ellipsis);
}

// Every text on the screen cut with an ellipsis where the kit's own cut
// texts do not say so already (those are found by textFit): a label set to
// a text cut by hand, a button, a field, a text painted after it was cut.
inline Findings cutTexts(QWidget *root, const QString &language)
{
    Findings out;
    for (const ShownText &t : shownTexts(root)) {
        QWidget *w = t.widget;
        // The kit's own cuts are found by textFit; a text cut by hand before
        // it was given to them is found here.
        if (auto *fit = qobject_cast<FitLabel *>(w); fit && fit->isElided())
            continue;
        if (auto *elided = qobject_cast<ElidedLabel *>(w); elided && elided->text() != elided->fullText())
            continue;
        if (qobject_cast<ConnectButton *>(w))
            continue; // its label is cut inside the circle on purpose
        if (t.drawn && t.wholeText != t.text)
            continue;
        if (cutWithEllipsis(t.text, language))
            out.append({QStringLiteral("elided"), describe(w, t.text), QStringLiteral("shows a text cut with an ellipsis"), w});
    }
    return out;
}

// Drops findings of texts cut with an ellipsis where the screen cuts them on
// purpose: a widget named in `allowed`, or inside one.
inline Findings withoutAllowedCuts(const Findings &found, const QStringList &allowed)
{
    Findings out;
    for (const Finding &f : found) {
        bool allowedHere = false;
        if (f.kind == QLatin1String("elided"))
            for (const QWidget *w = f.widget; w && !allowedHere; w = w->parentWidget())
                allowedHere = !w->objectName().isEmpty() && allowed.contains(w->objectName());
        if (!allowedHere)
            out.append(f);
    }
    return out;
}

// ---- the screen's title -----------------------------------------------------------------

// What a screen is titled: a key of the text table (its placeholders stand
// for any text), a name shown the same in every language, or none (a sheet
// that opens on a search field).
struct ExpectedTitle {
    const char *key = nullptr;
    const char *name = nullptr;
};
inline ExpectedTitle titled(const char *key) { return {key, nullptr}; }
inline ExpectedTitle named(const char *name) { return {nullptr, name}; }
inline ExpectedTitle untitled() { return {}; }

inline int pixelSizeOf(const QFont &font)
{
    return font.pixelSize() > 0 ? font.pixelSize() : int(std::lround(font.pointSizeF() * 96.0 / 72.0));
}

// The title `scope` shows: of its texts set in a title's face (a dialog
// title's size or larger, semibold or bolder), the one nearest the top.
inline std::optional<ShownText> shownTitle(QWidget *scope)
{
    const int titlePx = pixelSizeOf(Theme::font(TextRole::DialogTitle));
    std::optional<ShownText> best;
    QPoint bestAt;
    for (const ShownText &t : shownTexts(scope)) {
        if (pixelSizeOf(t.font) < titlePx || t.font.weight() < QFont::DemiBold || !hasLetters(t.text))
            continue;
        const QPoint at = t.widget->mapTo(scope, inkBox(t).topLeft());
        if (!best || at.y() < bestAt.y() - 2 || (std::abs(at.y() - bestAt.y()) <= 2 && at.x() < bestAt.x())) {
            best = t;
            bestAt = at;
        }
    }
    return best;
}

// The title as a pattern in `language`: the key's text with any text in
// place of each placeholder, or the name.
inline QRegularExpression titlePattern(const ExpectedTitle &expected, const QString &language)
{
    if (expected.name)
        return QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(QString::fromUtf8(expected.name))
                                  + QStringLiteral("$"));
    static const QRegularExpression placeholder(QStringLiteral("\\{[a-zA-Z_]+\\}"));
    QStringList parts;
    for (const QString &part : trIn(language, expected.key).split(placeholder))
        parts << QRegularExpression::escape(part);
    return QRegularExpression(QStringLiteral("^") + parts.join(QStringLiteral(".+")) + QStringLiteral("$"),
                              QRegularExpression::DotMatchesEverythingOption);
}

// The screen `scope` shows the title it is: the text of its key in the
// language (cut with an ellipsis, the part shown), not another screen's.
inline Findings wrongTitle(QWidget *scope, const ExpectedTitle &expected, const QString &language)
{
    if (!expected.key && !expected.name)
        return {};
    const QRegularExpression pattern = titlePattern(expected, language);
    const QString want = expected.name ? QString::fromUtf8(expected.name) : trIn(language, expected.key);
    const std::optional<ShownText> title = shownTitle(scope);
    if (!title)
        return {{QStringLiteral("wrong-title"), describe(scope),
                 QStringLiteral("no title shown, the screen's title is \"%1\"").arg(shortText(want))}};
    QString shown = title->text;
    bool fits = pattern.match(shown).hasMatch();
    if (!fits && shown.endsWith(QChar(0x2026))) {
        shown.chop(1);
        fits = pattern.match(shown, 0, QRegularExpression::PartialPreferCompleteMatch).hasPartialMatch();
    }
    if (fits)
        return {};
    return {{QStringLiteral("wrong-title"), describe(title->widget, title->text),
             QStringLiteral("the screen's title is \"%1\"").arg(shortText(want)), title->widget}};
}

// ---- Simplified and Traditional Chinese ----------------------------------------------------

// Characters written differently in the two scripts: each Simplified form
// with its Traditional one. Only pairs where neither form is used in the
// other script (so 台, 后, 里, 面, 于, 余 and their kind are left out).
inline const QList<std::pair<QChar, QChar>> &simplifiedTraditionalPairs()
{
    static const QList<std::pair<QChar, QChar>> pairs = [] {
        const QString simplified = QStringLiteral("们这设节连订个选择网络线务时间应该启动开关数据载断错误输导号码账钥额费购买单历记录删编辑规则说语简体区国点击请试显隐认证过为从无还问题页详细态状离发会来长门书东车马现扫复");
        const QString traditional = QStringLiteral("們這設節連訂個選擇網絡線務時間應該啟動開關數據載斷錯誤輸導號碼帳鑰額費購買單歷記錄刪編輯規則說語簡體區國點擊請試顯隱認證過為從無還問題頁詳細態狀離發會來長門書東車馬現掃複");
        QList<std::pair<QChar, QChar>> out;
        for (qsizetype i = 0; i < simplified.size() && i < traditional.size(); ++i)
            out.append({simplified.at(i), traditional.at(i)});
        return out;
    }();
    return pairs;
}

// A screen in Traditional Chinese shows no character only Simplified
// Chinese writes, and the reverse.
inline Findings wrongScript(const QStringList &texts, const QString &language)
{
    const bool traditional = language == QLatin1String("zh_TW");
    if (!traditional && language != QLatin1String("zh_CN"))
        return {};
    Findings out;
    QSet<QString> seen;
    for (const QString &text : texts) {
        if (seen.contains(text))
            continue;
        seen.insert(text);
        // Each language's own name is written in its own script on every
        // screen ("繁體中文" among Simplified texts).
        bool languageName = false;
        for (const QString &code : {QStringLiteral("zh_CN"), QStringLiteral("zh_TW"), QStringLiteral("en"), QStringLiteral("ja")})
            languageName = languageName || text == SettingsPage::languageName(code);
        if (languageName)
            continue;
        QString wrong;
        for (const auto &[simplified, traditionalForm] : simplifiedTraditionalPairs()) {
            const QChar foreign = traditional ? simplified : traditionalForm;
            if (text.contains(foreign) && !wrong.contains(foreign))
                wrong += foreign;
        }
        if (!wrong.isEmpty())
            out.append({QStringLiteral("wrong-script"), QStringLiteral("\"") + shortText(text) + QLatin1Char('"'),
                        QStringLiteral("\"%1\" %2 on a %3 screen")
                            .arg(wrong, traditional ? QStringLiteral("is Simplified") : QStringLiteral("is Traditional"),
                                 language)});
    }
    return out;
}

// ---- snack bars over texts ------------------------------------------------------------------

// A snack bar never covers a text of the screen (the status line, a
// button): what it says must not hide what the screen says.
inline Findings snackBarCovers(QWidget *root)
{
    Findings out;
    QList<QWidget *> bars;
    for (QWidget *w : root->findChildren<QWidget *>(QStringLiteral("snackBar")))
        if (shownOnScreen(w))
            bars << w;
    if (bars.isEmpty())
        return out;
    for (const ShownText &t : shownTexts(root)) {
        if (inSnackBar(t.widget) || !hasLetters(t.text))
            continue;
        const QRect visible = inkBox(t).intersected(t.widget->visibleRegion().boundingRect());
        if (visible.width() < 2 || visible.height() < 2)
            continue;
        const QRect box(t.widget->mapTo(root, visible.topLeft()), visible.size());
        for (QWidget *bar : bars) {
            const QRect both = box.intersected(QRect(bar->mapTo(root, QPoint(0, 0)), bar->size()));
            if (both.width() > 2 && both.height() > 2)
                out.append({QStringLiteral("overlap"), describe(t.widget, t.text),
                            QStringLiteral("under the snack bar (%1×%2 px covered)").arg(both.width()).arg(both.height()),
                            t.widget});
        }
    }
    return out;
}

// ---- icons whole --------------------------------------------------------------------------

// Every icon shows whole: a label's picture fits its room, a button's icon
// its button.
inline Findings iconsCut(QWidget *root)
{
    Findings out;
    for (QWidget *w : root->findChildren<QWidget *>()) {
        if (!shownOnScreen(w))
            continue;
        if (auto *label = qobject_cast<QLabel *>(w)) {
            const QPixmap picture = label->pixmap();
            if (picture.isNull() || label->hasScaledContents())
                continue;
            const QSizeF need = picture.deviceIndependentSize();
            const QRect room = labelRoom(label);
            if (need.width() > room.width() + 1 || need.height() > room.height() + 1)
                out.append({QStringLiteral("icon-cut"), describe(w),
                            QStringLiteral("icon %1×%2 in %3×%4")
                                .arg(need.width()).arg(need.height()).arg(room.width()).arg(room.height()), w});
        } else if (auto *button = qobject_cast<QAbstractButton *>(w)) {
            if (button->icon().isNull())
                continue;
            const QSize need = button->iconSize();
            if (need.width() > button->width() || need.height() > button->height())
                out.append({QStringLiteral("icon-cut"), describe(w, buttonText(button)),
                            QStringLiteral("icon %1×%2 on a button of %3×%4")
                                .arg(need.width()).arg(need.height()).arg(button->width()).arg(button->height()), w});
        }
    }
    return out;
}

// ---- fills over texts ------------------------------------------------------------------------

// A text shows on screen as it paints alone: where a fill (another widget's
// background, a painted shape) is painted over it, its pixels are gone from
// the rendered window (`image`, grabbed at its device pixel ratio). Labels
// and painted texts below `scope` (default: the whole window).
inline Findings fillsOverTexts(QWidget *window, const QImage &image, QWidget *scope = nullptr)
{
    Findings out;
    const qreal dpr = image.devicePixelRatio();
    for (const ShownText &t : shownTexts(scope ? scope : window)) {
        if (!hasLetters(t.text) || !t.widget->isEnabled())
            continue;
        auto *label = qobject_cast<QLabel *>(t.widget);
        if (!t.drawn && !label)
            continue;
        // The part its parents show, whatever lies over it (Qt's visible
        // region leaves out what an opaque sibling covers: the very fault).
        QRect box = inkBox(t);
        for (QWidget *up = t.widget->parentWidget(); up && box.isValid(); up = up->parentWidget()) {
            box = box.intersected(QRect(t.widget->mapFrom(up, QPoint(0, 0)), up->size()));
            if (up == window)
                break;
        }
        if (box.width() < 4 || box.height() < 4)
            continue;
        QImage alone(QSize(int(std::ceil(box.width() * dpr)), int(std::ceil(box.height() * dpr))),
                     QImage::Format_ARGB32_Premultiplied);
        alone.setDevicePixelRatio(dpr);
        alone.fill(Qt::transparent);
        if (t.drawn) {
            QPainter p(&alone);
            p.translate(-box.topLeft());
            p.setFont(t.font);
            p.setPen(t.ink);
            p.drawText(t.rect, t.flags, t.text);
        } else {
            // Alone: without its own children either, which paint over it.
            label->render(&alone, QPoint(), QRegion(box), QWidget::RenderFlags());
        }
        const QPoint origin = t.widget->mapTo(window, box.topLeft());
        const QPoint at(int(std::lround(origin.x() * dpr)), int(std::lround(origin.y() * dpr)));
        int solid = 0;
        int shown = 0;
        for (int y = 0; y < alone.height(); ++y) {
            const QRgb *row = reinterpret_cast<const QRgb *>(alone.constScanLine(y));
            for (int x = 0; x < alone.width(); ++x) {
                if (qAlpha(row[x]) < 250)
                    continue;
                const QPoint p(at.x() + x, at.y() + y);
                if (!image.rect().contains(p))
                    continue;
                ++solid;
                const QRgb there = image.pixel(p);
                const auto close = [](int a, int b) { return std::abs(a - b) <= 48; };
                if (close(qRed(row[x]), qRed(there)) && close(qGreen(row[x]), qGreen(there)) && close(qBlue(row[x]), qBlue(there)))
                    ++shown;
            }
        }
        // A text's solid pixels paint the same alone and in the window;
        // more than a few missing is something painted over it.
        if (solid >= 12 && shown < solid * 85 / 100)
            out.append({QStringLiteral("overlap"), describe(t.widget, t.text),
                        QStringLiteral("a fill over it: %1 % of its ink painted over").arg((solid - shown) * 100 / solid),
                        t.widget});
    }
    return out;
}

} // namespace velto::testing::checks
