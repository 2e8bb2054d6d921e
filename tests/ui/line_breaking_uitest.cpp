// Where lines break, as a native reader of each language expects: Chinese
// and Japanese paragraphs fill their lines, titles keep their words where
// the line has room, a number stays with what it counts, and no line starts
// or ends with what the language forbids there. Also what a long text from
// the service costs a label, and the face every kind of widget draws in
// after the language changes in place.
#include "app/core/locale_controller.h"
#include "app/core/text_table.h"
#include "app/ui/button_factory.h"
#include "app/ui/fit_label.h"
#include "app/ui/modal_dialog.h"
#include "app/ui/text_fit.h"
#include "app/ui/theme.h"
#include "support/async_test.h"
#include "support/test_environment.h"
#include "support/test_locale.h"

#include <QApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QInputDevice>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace velto;
using namespace velto::testing;

namespace {

[[maybe_unused]] const bool kInputDeviceListFirst = (QInputDevice::devices(), true);

class LineBreaking : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApp(true);
        Theme::applyApplicationTheme();
        useLanguage(QStringLiteral("en"));
    }
    void TearDown() override { Theme::applyLanguageFont(QStringLiteral("en")); }
    // What the root does on a change of language in place: the face first,
    // then the texts.
    void useLanguage(const QString &language)
    {
        locale().setLanguageChoiceSilently(language);
        Theme::applyLanguageFont(language);
    }
    velto::testing::TestLocale locale{QStringLiteral("en")};
};

// The paragraph width of the smallest window's dialogs, and wider.
const int kWidths[] = {200, 240, 284, 320, 380};

const QString kLanguages[] = {QStringLiteral("zh_CN"), QStringLiteral("zh_TW"), QStringLiteral("en"), QStringLiteral("ja")};

// What never starts a line: closing punctuation and quotes, small kana, the
// long-vowel and iteration marks, a slash, a separator dot.
bool forbiddenAtLineStart(QChar c)
{
    static const QString never = QStringLiteral("、。，．！？：；）」』】〉》〕・］｝…～ー々ぁぃぅぇぉっゃゅょァィゥェォッャュョ,.!?:;)]}’”/·|");
    return never.contains(c);
}

// What never ends a line: opening brackets and quotes.
bool forbiddenAtLineEnd(QChar c)
{
    static const QString never = QStringLiteral("（「『【〈《〔［｛([{‘“");
    return never.contains(c);
}

bool isCjkChar(QChar c)
{
    const auto script = c.script();
    return script == QChar::Script_Han || script == QChar::Script_Hiragana || script == QChar::Script_Katakana;
}

struct Text {
    const char *key;
    TextParams params;
};

// The interface's longer paragraphs, numbers and Latin words inside them
// included.
const Text kParagraphs[] = {
    {"vip_depleted_auto_body", {}},
    {"vip_depleted_res_body", {}},
    {"acct_key_warn", {}},
    {"home_mode_custom_desc", {{QStringLiteral("n"), QStringLiteral("12")}}},
    {"sub_use_desc", {{QStringLiteral("n"), QStringLiteral("0")}}},
    {"custom_routing_card_hint", {}},
    {"free_global_auto_hint", {}},
    {"about_desc", {}},
    {"quota_normal", {{QStringLiteral("rem"), QStringLiteral("2048")}, {QStringLiteral("used"), QStringLiteral("512")}}},
    {"sub_entry_sub", {}},
    {"home_mode_free_desc", {}},
    {"home_mode_vip_desc", {}},
};

// Titles, buttons and short labels.
const Text kTitles[] = {
    {"home_mode_custom_title", {}},
    {"vip_depleted_auto_title", {}},
    {"vip_depleted_res_title", {}},
    {"app_routing_title", {}},
    {"sub_page_title", {}},
    {"home_mode_sheet_title", {}},
    {"acct_reward_credits", {{QStringLiteral("c"), QStringLiteral("2.5")}}},
    {"sub_import_ok", {{QStringLiteral("n"), QStringLiteral("12")}}},
    {"mode_smart_rec", {}},
    {"exit_mode_res_locked", {}},
    {"vip_depleted_btn_use_free", {}},
};

// Where each line of `lines` starts in `text` (lines are the text's own
// pieces, trimmed; no ellipsis).
QList<qsizetype> lineStarts(const QString &text, const QStringList &lines)
{
    QList<qsizetype> starts;
    qsizetype cursor = 0;
    for (const QString &line : lines) {
        const qsizetype at = text.indexOf(line, cursor);
        if (at < 0)
            return {};
        starts << at;
        cursor = at + line.size();
    }
    return starts;
}

qreal widthOf(const QString &text, const QFont &font)
{
    return TextFit::width(text, font);
}

// The next place after `from` where a line may break (or the end).
qsizetype nextBreak(const QString &text, qsizetype from)
{
    for (qsizetype pos = from + 1; pos < text.size(); ++pos) {
        if (!text.at(pos).isSpace() && TextFit::mayBreakBefore(text, pos))
            return pos;
    }
    return text.size();
}

// The run around `at` with no place to break inside it.
QString unbreakableRunAround(const QString &text, qsizetype at)
{
    const auto breaksBefore = [&](qsizetype pos) {
        return pos <= 0 || pos >= text.size() || (!text.at(pos).isSpace() && TextFit::mayBreakBefore(text, pos));
    };
    qsizetype from = at;
    qsizetype to = at + 1;
    while (!breaksBefore(from))
        --from;
    while (!breaksBefore(to))
        ++to;
    return text.mid(from, to - from).trimmed();
}

struct Layout {
    QString language;
    QString key;
    QString text;
    int width;
    TextFit::Breaks breaks;
    QStringList lines;
};

// What every layout keeps, paragraph or title.
void checkLayout(const Layout &l, const QFont &font)
{
    SCOPED_TRACE(QStringLiteral("%1 %2 at %3 px: %4")
                     .arg(l.language, l.key)
                     .arg(l.width)
                     .arg(l.lines.join(QStringLiteral(" / ")))
                     .toStdString());
    ASSERT_FALSE(l.lines.isEmpty());
    // Nothing lost, nothing added.
    EXPECT_EQ(l.lines.join(QString()).remove(QLatin1Char(' ')), QString(l.text).remove(QLatin1Char(' ')));
    const QList<qsizetype> starts = lineStarts(l.text, l.lines);
    ASSERT_EQ(starts.size(), l.lines.size());
    for (qsizetype i = 0; i < l.lines.size(); ++i) {
        const QString &line = l.lines.at(i);
        EXPECT_LE(std::ceil(widthOf(line, font) - 0.01), l.width) << line.toStdString();
        if (i == 0)
            continue;
        const QString &before = l.lines.at(i - 1);
        EXPECT_FALSE(forbiddenAtLineStart(line.front())) << line.toStdString();
        EXPECT_FALSE(forbiddenAtLineEnd(before.back())) << before.toStdString();
        // A number stays with what it counts, before or after it, and every
        // break is one the rule allows (what a checker of the screens asks);
        // only a run with no place to break that is wider than the whole
        // line comes apart.
        const bool numberThenWord = before.back().isDigit() && (line.front().isLetter() || isCjkChar(line.front()));
        const bool wordThenNumber = isCjkChar(before.back()) && line.front().isDigit();
        const qsizetype at = starts.at(i);
        if (numberThenWord || wordThenNumber || !TextFit::mayBreakBefore(l.text, at)) {
            EXPECT_GT(std::ceil(widthOf(unbreakableRunAround(l.text, at), font) - 0.01), l.width)
                << before.toStdString() << " / " << line.toStdString();
        }
    }
}

} // namespace

// Paragraphs fill their lines: a line ends only where the next piece that
// may end a line would not fit on it.
TEST_F(LineBreaking, ParagraphsFillTheirLinesInEveryLanguage)
{
    for (const QString &language : kLanguages) {
        useLanguage(language);
        const QFont font = Theme::font(TextRole::Body);
        for (const Text &t : kParagraphs) {
            const QString text = trIn(language, t.key, t.params);
            for (const int width : kWidths) {
                const Layout l{language, QString::fromLatin1(t.key), text, width, TextFit::Breaks::Paragraph,
                               TextFit::lines(text, font, width, 0, TextFit::Breaks::Paragraph)};
                checkLayout(l, font);
                const QList<qsizetype> starts = lineStarts(text, l.lines);
                for (qsizetype i = 0; i + 1 < l.lines.size() && starts.size() == l.lines.size(); ++i) {
                    // The line with the next line's first piece.
                    const qsizetype next = nextBreak(text, starts.at(i + 1));
                    const QString longer = text.mid(starts.at(i), next - starts.at(i)).trimmed();
                    EXPECT_GT(std::ceil(widthOf(longer, font) - 0.01), width)
                        << language.toStdString() << " " << t.key << " at " << width << ": \""
                        << l.lines.at(i).toStdString() << "\" had room for \"" << longer.toStdString() << "\"";
                }
            }
        }
    }
}

// The paragraphs a reader saw end their lines a third short, laid out as a
// native reader expects them at the smallest window's dialog width.
TEST_F(LineBreaking, ChineseParagraphsTakeTheLinesNativeTextTakes)
{
    struct Case {
        const char *language;
        const char *key;
        int width;
        int lines;
        double leastFill; // mean of every line but the last
    };
    const Case cases[] = {
        {"zh_CN", "vip_depleted_res_body", 284, 3, 0.95},
        {"zh_CN", "acct_key_warn", 284, 0, 0.95},
        {"zh_TW", "acct_key_warn", 284, 0, 0.95},
        {"zh_CN", "vip_depleted_auto_body", 284, 0, 0.95},
        {"zh_TW", "vip_depleted_auto_body", 284, 0, 0.95},
        {"ja", "vip_depleted_res_body", 284, 0, 0.93},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + c.key);
        useLanguage(QString::fromLatin1(c.language));
        const QFont font = Theme::font(TextRole::Body);
        const QString text = trIn(QString::fromLatin1(c.language), c.key);
        const QStringList lines = TextFit::lines(text, font, c.width, 0, TextFit::Breaks::Paragraph);
        if (c.lines > 0) {
            EXPECT_EQ(lines.size(), c.lines) << lines.join(QStringLiteral(" / ")).toStdString();
        }
        // Never more lines than the text's width needs, plus one.
        const int least = int(std::ceil(widthOf(text, font) / c.width));
        EXPECT_LE(lines.size(), least + 1) << lines.join(QStringLiteral(" / ")).toStdString();
        double fill = 0;
        for (qsizetype i = 0; i + 1 < lines.size(); ++i)
            fill += widthOf(lines.at(i), font) / c.width;
        if (lines.size() > 1) {
            EXPECT_GE(fill / double(lines.size() - 1), c.leastFill) << lines.join(QStringLiteral(" / ")).toStdString();
        }
    }
}

// Titles keep each word whole where a line has room for it; only a word
// wider than the whole line comes apart, and then as a paragraph would.
TEST_F(LineBreaking, TitlesKeepTheirWordsWhereTheLineHasRoom)
{
    for (const QString &language : kLanguages) {
        useLanguage(language);
        const QFont font = Theme::font(TextRole::Title);
        for (const Text &t : kTitles) {
            const QString text = trIn(language, t.key, t.params);
            for (const int width : {120, 160, 200, 240, 284}) {
                const Layout l{language, QString::fromLatin1(t.key), text, width, TextFit::Breaks::Words,
                               TextFit::lines(text, font, width, 0, TextFit::Breaks::Words)};
                checkLayout(l, font);
                const QList<qsizetype> starts = lineStarts(text, l.lines);
                for (qsizetype i = 1; i < starts.size(); ++i) {
                    const qsizetype at = starts.at(i);
                    if (text.at(at - 1).isSpace() || TextFit::isWordBoundary(text, at))
                        continue;
                    // Broken inside a word: only a word too wide for a line.
                    qsizetype from = at, to = at;
                    while (from > 0 && !TextFit::isWordBoundary(text, from))
                        --from;
                    while (to < text.size() && !TextFit::isWordBoundary(text, to))
                        ++to;
                    const QString word = text.mid(from, to - from).trimmed();
                    EXPECT_GT(std::ceil(widthOf(word, font) - 0.01), width)
                        << language.toStdString() << " " << t.key << " at " << width << ": \"" << word.toStdString()
                        << "\" broken in " << l.lines.join(QStringLiteral(" / ")).toStdString();
                }
            }
        }
    }
}

// The places a line may break, one by one ("^" marks the place asked
// about).
TEST_F(LineBreaking, WhereALineMayBreak)
{
    struct Case {
        const char *text;
        bool mayBreak;
        bool wordBoundary;
    };
    const Case cases[] = {
        // Between two ideographs or kana: a paragraph may break, a title's
        // word stays whole.
        {"恢复高速^与住宅线路", true, false},
        {"スマー^ト分流", true, false},
        {"スマート^分流", true, true},
        {"現在の^出口", true, true},
        {"現在^の出口", true, false},
        // A number stays with what it counts, in every script.
        {"（本地 · 0 ^流量扣费）", false, false},
        {"（本地 · 0^ 流量扣费）", false, false},
        {"+2.5 ^クレジット", false, false},
        {"Velto の容量消費 ^0）", false, false},
        {"0^消費", false, false},
        {"3 ^nodes", false, false},
        {"100% ^本地保存", false, false},
        {"已用 ^512 MB", false, false},
        // Names and addresses.
        {"切回 ^Velto。", true, true},
        {"切回 Velto^。", false, false},
        {"https:/^/velto.test", false, false},
        {"https://^velto.test", false, false},
        {"直连^/免费", false, false},
        {"クレジット/^VIP", true, true},
        // A separator dot stays at the end of its line.
        {"未连接 ^· 点击中央按钮", false, false},
        {"未连接 · ^点击中央按钮", true, true},
        // Quotes inside Chinese text open and close phrases.
        {"说^“智能分流”模式", true, true},
        {"说“^智能分流”模式", false, false},
        {"说“智能分流^”模式", false, false},
        {"说“智能分流”^模式", true, true},
        // Strict line starts of Japanese.
        {"ちょ^っと", false, false},
        {"すご^ーい", false, false},
        {"人^々", false, false},
        {"確認し^、反映", false, false},
    };
    for (const Case &c : cases) {
        QString text = QString::fromUtf8(c.text);
        const qsizetype at = text.indexOf(QLatin1Char('^'));
        ASSERT_GT(at, 0) << c.text;
        text.remove(at, 1);
        EXPECT_EQ(TextFit::mayBreakBefore(text, at), c.mayBreak) << c.text;
        EXPECT_EQ(TextFit::isWordBoundary(text, at), c.wordBoundary) << c.text;
    }
}

// A text from the service of any length shows at once, cut at a sane
// length with an ellipsis; the whole of it is on hover and copied.
TEST_F(LineBreaking, ALongServiceTextIsShownCutWithTheWholeOnHoverAndCopy)
{
    const QString token = QStringLiteral("com.example.package.");
    for (const qsizetype size : {qsizetype(8 * 1024), qsizetype(100 * 1024)}) {
        SCOPED_TRACE(size);
        QString text;
        while (text.size() < size)
            text += token;
        QWidget window;
        auto *column = new QVBoxLayout(&window);
        auto *label = new FitLabel(text, FitLabel::Mode::Wrap, 0, &window);
        label->setFont(Theme::font(TextRole::Body));
        column->addWidget(label);
        column->addStretch(1);
        window.resize(Theme::kWindowMinimum);
        window.show();
        ASSERT_TRUE(waitUntil([&] { return label->isVisible() && label->width() > 0; }));
        EXPECT_EQ(label->text(), text);
        EXPECT_TRUE(label->isElided());
        const QStringList lines = label->visibleLines();
        const QString shown = lines.join(QString());
        EXPECT_LE(shown.size(), FitLabel::kShownLength + 1);
        EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
        EXPECT_TRUE(text.startsWith(shown.chopped(1)));
        EXPECT_LE(lines.size() * label->fontMetrics().lineSpacing(), label->height());

        if (size == 8 * 1024) {
            QHelpEvent hover(QEvent::ToolTip, QPoint(4, 4), label->mapToGlobal(QPoint(4, 4)));
            QApplication::sendEvent(label, &hover);
            ASSERT_TRUE(waitUntil([] { return QToolTip::isVisible(); }));
            EXPECT_TRUE(QToolTip::text().contains(text.toHtmlEscaped()));
            QToolTip::hideText();
        }
        label->setFocus();
        QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
        QApplication::sendEvent(label, &copy);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
    }
}

// A label's short text is never cut, however it was set.
TEST_F(LineBreaking, AShortTextIsShownWhole)
{
    FitLabel label(trIn(QStringLiteral("en"), "vip_depleted_auto_body"));
    label.resize(284, 400);
    EXPECT_FALSE(label.isElided());
    EXPECT_EQ(label.shownText(), label.text());
}

// Every kind of widget draws in the new language's face after the language
// changes in place, in either direction, style sheets included.
TEST_F(LineBreaking, EveryWidgetFollowsTheLanguagesFaceInPlace)
{
    enum class Kind { Label, PushButton, ToolButton, StyledButton, DialogButton };
    const struct {
        Kind kind;
        const char *name;
    } kinds[] = {
        {Kind::Label, "label"},
        {Kind::PushButton, "push button"},
        {Kind::ToolButton, "tool button"},
        {Kind::StyledButton, "styled button"},
        {Kind::DialogButton, "dialog button"},
    };
    const struct {
        const char *from;
        const char *to;
    } changes[] = {
        {"en", "ja"}, {"ja", "en"}, {"zh_CN", "zh_TW"}, {"zh_TW", "zh_CN"}, {"en", "zh_CN"}, {"ja", "zh_TW"},
    };
    for (const auto &change : changes) {
        for (const auto &k : kinds) {
            SCOPED_TRACE(std::string(k.name) + ", " + change.from + " → " + change.to);
            useLanguage(QString::fromLatin1(change.from));
            auto window = std::make_unique<QWidget>();
            window->resize(Theme::kWindowDefault);
            auto *column = new QVBoxLayout(window.get());
            QWidget *widget = nullptr;
            int weight = -1;
            switch (k.kind) {
            case Kind::Label: {
                auto *label = new QLabel(QStringLiteral("x"), window.get());
                label->setFont(Theme::font(TextRole::Body));
                widget = label;
                break;
            }
            case Kind::PushButton:
                widget = new QPushButton(QStringLiteral("x"), window.get());
                break;
            case Kind::ToolButton: {
                auto *tool = new QToolButton(window.get());
                tool->setText(QStringLiteral("x"));
                tool->setToolButtonStyle(Qt::ToolButtonTextOnly);
                widget = tool;
                break;
            }
            case Kind::StyledButton:
                widget = ButtonFactory::filled(QStringLiteral("x"), Surface::Dark, window.get());
                weight = QFont::DemiBold;
                break;
            case Kind::DialogButton:
                break;
            }
            ModalDialog *dialog = nullptr;
            if (widget) {
                column->addWidget(widget);
            } else {
                dialog = new ModalDialog(window.get());
                widget = dialog->addAction(QStringLiteral("x"), ModalDialog::ActionStyle::Filled);
                weight = QFont::DemiBold;
            }
            window->show();
            if (dialog)
                dialog->open();
            ASSERT_TRUE(waitUntil([&] { return widget->isVisible(); }));
            const QString before = Theme::uiFamilies(QString::fromLatin1(change.from)).first();
            ASSERT_EQ(widget->font().family(), before);

            useLanguage(QString::fromLatin1(change.to));
            QApplication::processEvents();
            const QString face = Theme::uiFamilies(QString::fromLatin1(change.to)).first();
            EXPECT_EQ(widget->font().family(), face);
            if (weight >= 0) {
                EXPECT_EQ(widget->font().weight(), weight); // the style sheet's weight stays
            }
            // A widget made after the change is in the same face.
            auto *later = ButtonFactory::filled(QStringLiteral("y"), Surface::Dark, window.get());
            column->addWidget(later);
            later->show();
            ASSERT_TRUE(waitUntil([&] { return later->isVisible(); }));
            EXPECT_EQ(later->font().family(), face);
        }
    }
}
