// The walker's checks find what they are for, and let a sound screen pass.
#include "shell/screen_checks.h"

#include "app/core/locale_controller.h"
#include "app/ui/button_factory.h"
#include "app/ui/drawn_text.h"
#include "app/ui/drawn_text_recorder.h"
#include "app/ui/icon_font.h"
#include "support/async_test.h"
#include "support/test_environment.h"
#include "support/test_locale.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QInputDevice>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <functional>
#include <memory>

using namespace velto;
using namespace velto::testing;
using namespace velto::testing::checks;

namespace {

// Shown windows register input devices in a list Qt makes on first use; it
// must outlive the static application object.
[[maybe_unused]] const bool kInputDeviceListFirst = (QInputDevice::devices(), true);

// The application object of these tests is a static that ends among the
// exit handlers, after statics that some cases' widgets made first (drop-downs,
// fields, recorded fonts); run alone, such a case crashes in Qt's clean-up at
// exit although every check passed. The program ends with its result as soon
// as every case has run, before the static clean-up.
class EndBeforeStaticCleanUp : public ::testing::Environment {
public:
    // gtest calls this once the last case has finished, and the process ends inside it. The
    // closing summary, which gtest prints after the environments are torn down, is therefore not
    // printed, and the exit code carries the result.
    void TearDown() override
    {
        // Read before the exit below, while gtest still holds the outcome of every case that ran.
        const bool passed = ::testing::UnitTest::GetInstance()->Passed();
        // `_Exit` need not flush the stdio buffers, so without these two calls failure messages
        // could be lost when the output goes to a pipe or a file.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(passed ? 0 : 1);
    }
};
// Registered during static initialisation, so it is in place before the cases start. gtest owns
// the object from then on; the pointer is kept just to give the call a place to run and must not
// be deleted.
[[maybe_unused]] ::testing::Environment *const kEndBeforeStaticCleanUp =
    ::testing::AddGlobalTestEnvironment(new EndBeforeStaticCleanUp);

// Keeps the order of the findings and any duplicates, so comparing the result with a list checks
// how many findings there are as well as their kinds. Two labels that fail alike give the same
// word twice.
QStringList kinds(const Findings &found)
{
    QStringList out;
    for (const Finding &f : found)
        out << f.kind;
    return out;
}

// One line per finding. The cases print it when an expectation fails and also search it for the
// object name or text that a finding should mention.
QString all(const Findings &found)
{
    QStringList out;
    for (const Finding &f : found)
        out << f.line();
    return out.join(QLatin1Char('\n'));
}

class ScreenChecks : public ::testing::Test {
protected:
    // gtest makes a new fixture for each case, so each starts with an empty window. What is static
    // or global, such as the application, the theme and its language font, carries over from one
    // case to the next.
    void SetUp() override
    {
        // Has to come first, because Qt cannot create a widget without an application object.
        ensureApp(true);
        Theme::applyApplicationTheme();
        // A window with a label, a field and a drop-down shown once before any
        // case, so what Qt makes on the first show of each (its font cache,
        // its thread storage) is made before what a
        // case makes, and is still there when the static application
        // object ends at exit.
        [[maybe_unused]] static const bool shownOnce = [] {
            // The static initialiser runs this once per process, in the first SetUp. The three
            // children belong to `first` and go with it when the lambda returns; what Qt cached
            // while showing them stays.
            QWidget first;
            new QLabel(QStringLiteral("Velto"), &first);
            new QLineEdit(QStringLiteral("Velto"), &first);
            (new QComboBox(&first))->addItem(QStringLiteral("Velto"));
            first.show();
            spinEventLoop(std::chrono::milliseconds(20));
            // Grabbing paints the widgets at once, even if the event loop had not got round to
            // painting them, so the fonts have really been used by now.
            first.grab();
            return true;
        }();
        window = std::make_unique<QWidget>();
        // The cases place their widgets by fixed pixel positions within these 400 by 300 pixels,
        // so changing the size can change what they find.
        window->resize(400, 300);
        QPalette pal = window->palette();
        pal.setColor(QPalette::Window, Theme::surface());
        window->setPalette(pal);
        // A filled background in a known colour gives the contrast check something definite to
        // read behind the texts in a grabbed image.
        window->setAutoFillBackground(true);
    }
    // Call this after the case has made and placed its widgets, and again whenever more are added.
    // Only direct children are shown explicitly; deeper ones appear with their parent unless they
    // were hidden themselves.
    void show()
    {
        window->show();
        // Children made after the window was first shown are shown too.
        for (QWidget *child : window->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            child->show();
        // Lets the pending show, layout and paint events run, so the checks see settled geometry.
        spinEventLoop(std::chrono::milliseconds(20));
    }
    std::unique_ptr<QWidget> window;
    // Built together with the fixture, so before SetUp runs, and destroyed before `window`,
    // because members go in reverse order. Cases call it as `locale()` to change the language.
    velto::testing::TestLocale locale{QStringLiteral("system")};
};

} // namespace

TEST_F(ScreenChecks, ALabelNarrowerThanItsTextIsClippedAndAWideOneIsNot)
{
    auto *cut = new QLabel(QStringLiteral("Establishing secure connection..."), window.get());
    // 60 pixels is far too narrow for this sentence, so its width is what fails.
    cut->setGeometry(10, 10, 60, 24);
    auto *fits = new QLabel(QStringLiteral("Connect"), window.get());
    fits->setGeometry(10, 50, 200, 24);
    auto *low = new QLabel(QStringLiteral("Connect"), window.get());
    // Wide enough but only 6 pixels high, so this label fails by its height while the same text in
    // `fits` passes.
    low->setGeometry(10, 90, 200, 6);
    show();
    const Findings found = textFit(window.get());
    // Exactly two findings for three labels, which also proves that `fits` gave none.
    EXPECT_EQ(kinds(found), (QStringList{QStringLiteral("clipped"), QStringLiteral("clipped")})) << all(found).toStdString();
    EXPECT_TRUE(all(found).contains(QStringLiteral("Establishing"))) << all(found).toStdString();
    // No label's text contains "high", so the word has to come from the finding itself and shows
    // that the height was what failed.
    EXPECT_TRUE(all(found).contains(QStringLiteral("high"))) << all(found).toStdString();
}

TEST_F(ScreenChecks, ABoldWrappedHeaderMustBreakBetweenWords)
{
    // Qt breaks CJK anywhere: a bold header it wraps inside a word is found.
    locale().setLanguageChoiceSilently(QStringLiteral("ja"));
    // Applied before the fonts are taken below, so the widths are measured in the same face that
    // the labels are drawn with.
    Theme::applyLanguageFont(QStringLiteral("ja"));
    QFont bold = Theme::font(TextRole::Title);
    bold.setWeight(QFont::Bold);
    const QString header = QStringLiteral("スマート分流モード");
    auto *label = new QLabel(header, window.get());
    label->setFont(bold);
    label->setWordWrap(true);
    // Room for "スマート分": Qt ends the line inside "分流", a word that fits.
    const int width = int(TextFit::width(QStringLiteral("スマート分"), bold)) + 2;
    // The two extra pixels make up for the fraction that `int()` cuts off the measured width. The
    // height of 200 leaves room for every line, so the label cannot also be reported as clipped.
    label->setGeometry(10, 10, width, 200);
    // The kit's header at the same width keeps "スマート" whole.
    auto *kit = new FitLabel(header, FitLabel::Mode::Wrap, 0, window.get());
    kit->setFont(bold);
    // Room for the four characters "スマート", one fewer than the plain label gets. It lies on the
    // same spot as that label, which does not matter because `textFit` is the only check run here.
    kit->setGeometry(10, 10, int(TextFit::width(QStringLiteral("スマート"), bold)) + 2, 200);
    show();
    const Findings found = textFit(window.get());
    // A single finding means that the plain label is reported and the kit's label is not.
    EXPECT_EQ(kinds(found), QStringList{QStringLiteral("broken-word")}) << all(found).toStdString();
    EXPECT_EQ(kit->visibleLines().first(), QStringLiteral("スマート"));
    // The language font is global to the theme and would leak into later cases. EXPECT does not
    // leave the function, so this line is reached even after a failed expectation.
    Theme::applyLanguageFont(QStringLiteral("en"));
}

// Hands `checkBreaks` ready-made lines instead of letting Qt wrap a label, so the outcome does not
// depend on the fonts or the widths of the machine.
TEST_F(ScreenChecks, LinesMustBreakBetweenWords)
{
    struct Case {
        const char *text;
        QStringList lines;
        QString kind; // empty: passes
        // Left out by most rows. It matters because the check is stricter with bold text.
        bool bold = false;
    };
    // The pair "スマー" / "ト分流" appears twice: in bold it is a broken word, in regular weight it
    // passes. "应" / "用" shows the other kind, a short text that should have stayed on one line. A
    // break after a space or a hyphen passes, as "Zero-" / "Privacy Client" does, but the address
    // split after its slashes does not.
    const Case cases[] = {
        {"应用", {QStringLiteral("应"), QStringLiteral("用")}, QStringLiteral("one-line-wrapped")},
        {"アプリ", {QStringLiteral("アプ"), QStringLiteral("リ")}, QStringLiteral("one-line-wrapped")},
        {"スマート分流", {QStringLiteral("スマー"), QStringLiteral("ト分流")}, QStringLiteral("broken-word"), true},
        // A paragraph may break between two kana, as native text does.
        {"スマート分流", {QStringLiteral("スマー"), QStringLiteral("ト分流")}, QString()},
        {"为了保护你的隐私", {QStringLiteral("为了保护你的隐"), QStringLiteral("私")}, QString()},
        // ...but never before a long-vowel mark or closing punctuation.
        {"スマート分流", {QStringLiteral("スマ"), QStringLiteral("ート分流")}, QStringLiteral("broken-word")},
        {"连接成功。", {QStringLiteral("连接成功"), QStringLiteral("。")}, QStringLiteral("one-line-wrapped")},
        {"スマート分流", {QStringLiteral("スマート"), QStringLiteral("分流")}, QString()},
        {"現在の出口", {QStringLiteral("現在の"), QStringLiteral("出口")}, QString()},
        {"Smart Split", {QStringLiteral("Smart"), QStringLiteral("Split")}, QString()},
        {"Smart Split", {QStringLiteral("Sma"), QStringLiteral("rt Split")}, QStringLiteral("broken-word")},
        {"Manage Subscriptions & Nodes", {QStringLiteral("Manage Subscriptions &"), QStringLiteral("Nodes")}, QString()},
        {"一个很长的标题文字", {QStringLiteral("一个很长…")}, QString()},
        {"Zero-Privacy Client", {QStringLiteral("Zero-"), QStringLiteral("Privacy Client")}, QString()},
        {"https://velto.test", {QStringLiteral("https://"), QStringLiteral("velto.test")}, QStringLiteral("one-line-wrapped")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Never shown; it just supplies the widget, font and rectangle that a `ShownText` needs.
        // The window owns it and deletes it when the case ends.
        auto *w = new QLabel(window.get());
        QFont font = w->font();
        if (c.bold)
            font.setWeight(QFont::Bold);
        ShownText t{w, QString::fromUtf8(c.text), font, w->rect(), c.lines, true};
        Findings found;
        checkBreaks(t, found);
        // Each row allows at most one finding, so a break reported under two kinds fails as well.
        EXPECT_EQ(kinds(found), c.kind.isEmpty() ? QStringList{} : QStringList{c.kind}) << all(found).toStdString();
    }
}

TEST_F(ScreenChecks, AChildOutsideItsParentOrAWideScrollContentIsFound)
{
    auto *card = new QWidget(window.get());
    card->setObjectName(QStringLiteral("card"));
    card->setGeometry(10, 10, 200, 100);
    auto *inside = new QWidget(card);
    // Fills the card exactly. Touching the parent's edges must not count as being outside.
    inside->setGeometry(0, 0, 200, 100);
    auto *sticking = new QWidget(card);
    sticking->setObjectName(QStringLiteral("counter"));
    // Runs from x = 150 to 270 in a card 200 wide, so 70 pixels stick out on the right.
    sticking->setGeometry(150, 10, 120, 20);

    auto *area = new QScrollArea(window.get());
    area->setGeometry(10, 150, 200, 100);
    // With no horizontal bar the user cannot reach whatever lies beyond the right edge, which is
    // what makes too wide a content a finding.
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("body"));
    // 300 wide in an area of 200 is the fault to be found. 400 high in an area of 100 is not,
    // because the body can be scrolled downwards.
    content->setMinimumSize(300, 400);
    // The area takes ownership of `content`. As the content was never resized, it gets its size
    // here from its hint, held to the minimum set above.
    area->setWidget(content);
    show();
    const Findings found = outsideViewport(window.get());
    // Two findings in all, so neither `inside` nor the content's extra height is reported.
    EXPECT_EQ(kinds(found), (QStringList{QStringLiteral("outside"), QStringLiteral("outside")})) << all(found).toStdString();
    EXPECT_TRUE(all(found).contains(QStringLiteral("#counter"))) << all(found).toStdString();
    EXPECT_TRUE(all(found).contains(QStringLiteral("#body"))) << all(found).toStdString();
}

TEST_F(ScreenChecks, FaintTextIsFoundAgainstWhatItIsDrawnOn)
{
    const auto makeLabel = [&](const QString &name, const QColor &ink, const QColor &fill, int y) {
        auto *label = new QLabel(QStringLiteral("Connecting..."), window.get());
        label->setObjectName(name);
        label->setFont(Theme::font(TextRole::ConnectLabel));
        // A label does not paint a background of its own by default. Without this line the fill
        // colour would not show and every ink would be judged against the window behind.
        label->setAutoFillBackground(true);
        QPalette pal = label->palette();
        pal.setColor(QPalette::WindowText, ink);
        pal.setColor(QPalette::Window, fill);
        label->setPalette(pal);
        // The labels start at 10, 60 and 110 and are 40 high, so they do not touch and each text
        // stands on its own fill alone.
        label->setGeometry(10, y, 200, 40);
    };
    const QColor amber = Theme::colour(ThemeColour::Amber, Surface::Dark);
    makeLabel(QStringLiteral("whiteOnAmber"), Qt::white, amber, 10);
    // The good half of the pair: the same amber as above, but with the ink the theme picks for
    // that fill.
    makeLabel(QStringLiteral("inkOnAmber"), Theme::textOn(amber), amber, 60);
    // By the usual luminance formula this grey on white gives a ratio of about 2.3 to 1 (1.05 /
    // 0.45), which is faint even for large text.
    makeLabel(QStringLiteral("greyOnWhite"), QColor(0xAA, 0xAA, 0xAA), Qt::white, 110);
    show();
    // The image must be grabbed after `show()` and with no change in between, because the check
    // looks up the widgets' places in it.
    const Findings found = contrast(window.get(), window->grab().toImage());
    const QString text = all(found);
    // The size rules out a finding for `inkOnAmber`; the two lines below say which labels were
    // found.
    EXPECT_EQ(found.size(), 2) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("#whiteOnAmber"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("#greyOnWhite"))) << text.toStdString();
}

TEST_F(ScreenChecks, TextsLeftInTheLanguageBeforeAreFound)
{
    // One text in the language now shown, one left over from the language before, and a node name
    // that belongs to neither.
    const QStringList onScreen = {trIn(QStringLiteral("ja"), "connect_btn"), trIn(QStringLiteral("en"), "status_idle"),
                                  QStringLiteral("JP-Tokyo-07")};
    // The language before comes first, then the one now shown. Swapping them would report the
    // Japanese button text instead of the English status.
    const Findings found = staleTexts(onScreen, QStringLiteral("en"), QStringLiteral("ja"));
    // ASSERT rather than EXPECT, because `first()` below may not be called on an empty list.
    ASSERT_EQ(found.size(), 1) << all(found).toStdString();
    EXPECT_TRUE(found.first().where.contains(QStringLiteral("Disconnected")));
    EXPECT_TRUE(staleTexts({trIn(QStringLiteral("zh_TW"), "status_idle")}, QStringLiteral("zh_CN"), QStringLiteral("zh_TW"))
                    .isEmpty());
    // The same change from simplified to traditional as above, but this time with the simplified
    // text still on screen. The two Chinese tables must be told apart just as two unrelated
    // languages are.
    EXPECT_EQ(staleTexts({trIn(QStringLiteral("zh_CN"), "status_idle")}, QStringLiteral("zh_CN"), QStringLiteral("zh_TW"))
                  .size(),
              1);

    // Each text is asked about its own language and about another one, so an answer that is the
    // same for everything cannot pass.
    EXPECT_TRUE(showsLanguage({trIn(QStringLiteral("ja"), "status_idle")}, QStringLiteral("ja")));
    EXPECT_FALSE(showsLanguage({trIn(QStringLiteral("ja"), "status_idle")}, QStringLiteral("en")));
    EXPECT_TRUE(showsLanguage({trIn(QStringLiteral("zh_TW"), "status_idle")}, QStringLiteral("zh_TW")));
    EXPECT_FALSE(showsLanguage({trIn(QStringLiteral("zh_TW"), "status_idle")}, QStringLiteral("zh_CN")));
}

TEST_F(ScreenChecks, AParagraphQtBreaksBetweenIdeographsIsNoFinding)
{
    // Native Chinese and Japanese text breaks between any two ideographs or
    // kana: a regular paragraph wrapped that way by Qt reads right.
    for (const char *lang : {"zh_CN", "ja"}) {
        SCOPED_TRACE(lang);
        locale().setLanguageChoiceSilently(QString::fromUtf8(lang));
        Theme::applyLanguageFont(QString::fromUtf8(lang));
        // Taken after the language font has been applied, so the measured width suits the script
        // that is about to be drawn.
        const QFont regular = Theme::font(TextRole::Body);
        const QString text = QString::fromUtf8(std::strcmp(lang, "ja") == 0 ? "アカウントの鍵を安全な場所に保管してください"
                                                                         : "请把账户密钥保存在安全的地方以免丢失");
        auto *label = new QLabel(text, window.get());
        label->setFont(regular);
        label->setWordWrap(true);
        // Room for about seven characters, so a text of more than twice that length wraps several
        // times, with breaks inside words. The two extra pixels cover the rounding down by
        // `int()`.
        label->setGeometry(10, 10, int(TextFit::width(text.left(7), regular)) + 2, 200);
        show();
        const Findings found = textFit(window.get());
        EXPECT_EQ(kinds(found), QStringList{}) << all(found).toStdString();
        // The label must go before the next language is tried, or it would be checked again beside
        // the new one.
        delete label;
    }
    // Puts back the theme's global language font for the cases that follow.
    Theme::applyLanguageFont(QStringLiteral("en"));
}

namespace {
// Paints its texts the way item delegates do, through the kit's helper.
class PaintedRow : public QWidget {
public:
    // All positions are in the row's own coordinates, not the window's.
    struct Text {
        QString text;
        QColor colour;
        QRect box;
        // Chooses between the two painting helpers: true shortens the text to its box, false draws
        // it as it is, even if it is wider.
        bool elide = false;
        QRect fillAfter = QRect(); // a fill painted over the texts, if any
    };
    PaintedRow(QList<Text> texts, QWidget *parent) : QWidget(parent), m_texts(std::move(texts)) {}

protected:
    // Works in two passes, first all texts and then all fills. A fill therefore lies on top of
    // every text it meets, including texts that stand later in the list.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // A known background under the texts, so the contrast check has a definite colour to
        // compare the ink with. It comes before the texts and so covers none of them.
        p.fillRect(rect(), Theme::surface());
        for (const Text &t : m_texts) {
            p.setPen(t.colour);
            if (t.elide)
                DrawnText::drawElided(p, t.box, Qt::AlignLeft | Qt::AlignVCenter, t.text);
            else
                DrawnText::draw(p, t.box, Qt::AlignLeft | Qt::AlignVCenter, t.text);
        }
        for (const Text &t : m_texts)
            if (!t.fillAfter.isNull())
                p.fillRect(t.fillAfter, Theme::colour(ThemeColour::Blue));
    }

private:
    QList<Text> m_texts;
};
} // namespace

TEST_F(ScreenChecks, PaintedTextsAreCheckedForFitContrastAndOverlapLikeLabels)
{
    struct Case {
        const char *name;
        PaintedRow::Text text;
        QStringList kinds; // what the checks find
    };
    const QColor ink = Theme::text();
    // "cut short" and "wider than its room" share the same text and the same 60 pixel box; only
    // the elide flag differs, and it turns "clipped" into "elided". "off the widget" starts its
    // box at x = 280 in a row 300 wide, so just 20 pixels of it can be seen.
    const Case cases[] = {
        {"readable", {QStringLiteral("HK-01"), ink, QRect(10, 0, 200, 30)}, {}},
        {"near white", {QStringLiteral("HK-01"), QColor(0xF4, 0xF6, 0xF8), QRect(10, 0, 200, 30)}, {QStringLiteral("contrast")}},
        {"cut short", {QStringLiteral("JP-Tokyo-Residential-Premium-07"), ink, QRect(10, 0, 60, 30), true}, {QStringLiteral("elided")}},
        {"wider than its room", {QStringLiteral("JP-Tokyo-Residential-Premium-07"), ink, QRect(10, 0, 60, 30)}, {QStringLiteral("clipped")}},
        {"off the widget", {QStringLiteral("HK-01"), ink, QRect(280, 0, 200, 30)}, {QStringLiteral("outside")}},
    };
    // Painted texts leave no child widget behind that a check could look up, so they have to be
    // recorded while they are painted. The recorder must therefore exist before the grab.
    DrawnTextRecorder recording(window.get());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto *row = new PaintedRow({c.text}, window.get());
        row->setGeometry(0, 0, 300, 30);
        show();
        // `show()` may already have painted the row. Clearing after it and before the grab leaves
        // one painting in the record, so no text is counted twice.
        recording.clear();
        const QImage image = window->grab().toImage();
        Findings found = textFit(window.get());
        // Both checks look at the same grab, one through the recorded texts and the other through
        // the image.
        found += contrast(window.get(), image);
        EXPECT_EQ(kinds(found), c.kinds) << all(found).toStdString();
        // Leaves the window empty for the next row of the table; its recorded texts are dropped by
        // the next `clear()`.
        delete row;
    }

    // Two painted texts on one place, and a painted text over a label.
    auto *row = new PaintedRow({{QStringLiteral("HK-01"), ink, QRect(10, 0, 100, 30)},
                                {QStringLiteral("Premium"), ink, QRect(30, 0, 100, 30)}},
                               window.get());
    row->setGeometry(0, 0, 300, 30);
    auto *label = new QLabel(QStringLiteral("Residential"), window.get());
    // Spans x = 150 to 270 in the window. The row made next puts its text box at 140 to 240, so
    // the two share the stretch from 150 to 240.
    label->setGeometry(150, 0, 120, 30);
    auto *under = new PaintedRow({{QStringLiteral("US-02"), ink, QRect(0, 0, 100, 30)}}, window.get());
    under->setGeometry(140, 0, 150, 30);
    auto *apart = new QLabel(QStringLiteral("Tokyo"), window.get());
    // At y = 80 this is well clear of everything else and must stay out of the findings.
    apart->setGeometry(10, 80, 100, 30);
    show();
    recording.clear();
    // The image is not needed here; the grab is made to have the texts painted into the record.
    window->grab();
    const Findings found = overlappingTexts(window.get());
    // One overlap inside the first row, where the boxes 10 to 110 and 30 to 130 meet, and one
    // between the second row and the label below it.
    EXPECT_EQ(kinds(found), (QStringList{QStringLiteral("overlap"), QStringLiteral("overlap")})) << all(found).toStdString();
    EXPECT_TRUE(all(found).contains(QStringLiteral("Premium"))) << all(found).toStdString();
    EXPECT_TRUE(all(found).contains(QStringLiteral("US-02"))) << all(found).toStdString();
    EXPECT_FALSE(all(found).contains(QStringLiteral("Tokyo"))) << all(found).toStdString();
}

TEST_F(ScreenChecks, EveryTextMustBeInTheScreensLanguage)
{
    struct Case {
        QString text;
        const char *language;
        QString foreign; // empty: in the language
    };
    const QString ja = QStringLiteral("ja");
    // The rows that must pass cover texts from the table, filled-in placeholders, addresses,
    // numbers with units, the product's name and country names. The last row adds one character to
    // a Chinese country name and asks about English.
    const Case cases[] = {
        {trIn(ja, "connect_btn"), "ja", {}},
        // A literal that is no text of the table, short or long.
        {QStringLiteral("Name"), "ja", QStringLiteral("Name")},
        {QStringLiteral("Latency"), "zh_CN", QStringLiteral("Latency")},
        // A text of another language.
        {trIn(QStringLiteral("en"), "status_idle"), "ja", QStringLiteral("x")},
        {trIn(QStringLiteral("zh_CN"), "status_idle"), "en", QStringLiteral("x")},
        {trIn(QStringLiteral("ja"), "status_idle"), "zh_TW", QStringLiteral("x")},
        // A key's text with its placeholders filled in.
        {trIn(ja, "sub_import_ok").replace(QStringLiteral("{n}"), QStringLiteral("12")), "ja", {}},
        // Texts that read the same in every language.
        {QStringLiteral("https://sub.example/a"), "ja", {}},
        {QStringLiteral("3.42 MB/s"), "zh_CN", {}},
        {QStringLiteral("Velto"), "ja", {}},
        {countryDisplayNameIn(ja, QStringLiteral("JP"), QStringLiteral("JP")), "ja", {}},
        {countryDisplayNameIn(QStringLiteral("zh_CN"), QStringLiteral("JP"), QStringLiteral("JP")) + QStringLiteral("人"), "en",
         QStringLiteral("x")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.text + QStringLiteral(" in ") + QString::fromLatin1(c.language)).toStdString());
        const QString foreign = foreignPartOf(c.text, QString::fromLatin1(c.language));
        // Three ways to expect a result: empty means nothing foreign, "x" means that something
        // foreign is found without fixing what, and any other value must match exactly.
        if (c.foreign.isEmpty())
            EXPECT_TRUE(foreign.isEmpty()) << foreign.toStdString();
        else if (c.foreign == QLatin1String("x"))
            EXPECT_FALSE(foreign.isEmpty());
        else
            EXPECT_EQ(foreign, c.foreign);
    }
    const Findings found = outOfLanguage({QStringLiteral("Name"), trIn(ja, "connect_btn")}, ja);
    // Stops the case here if nothing was found, since `first()` needs a finding. The Japanese text
    // in the same list must not add a second one.
    ASSERT_EQ(kinds(found), QStringList{QStringLiteral("wrong-language")});
    EXPECT_TRUE(found.first().where.contains(QStringLiteral("Name")));
    // One of a thing takes the singular.
    const QString en = QStringLiteral("en");
    EXPECT_EQ(kinds(outOfLanguage({QStringLiteral("Imported 1 nodes")}, en)), QStringList{QStringLiteral("plural")});
    // Both texts contain a 1 that is not the number one: "21" ends with it and "1.5" begins with
    // it. The check has to read the whole number before it asks for the singular.
    EXPECT_TRUE(outOfLanguage({QStringLiteral("Imported 21 nodes"), QStringLiteral("Imported 1.5 nodes")}, en).isEmpty());
}

TEST_F(ScreenChecks, AMainActionOutOfSightInAScrollingBodyIsFound)
{
    const auto body = [&](int buttonY, const QString &name) {
        auto *area = new QScrollArea(window.get());
        area->setObjectName(name);
        area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto *content = new QWidget;
        // Taller than the 120 pixels of the areas below, so a button's place in the content
        // decides whether it can be seen without scrolling.
        content->setMinimumSize(180, 400);
        auto *main = ButtonFactory::filled(QStringLiteral("Create Order"), Surface::Light, content);
        main->setGeometry(10, buttonY, 160, 36);
        auto *quiet = ButtonFactory::text(QStringLiteral("Later"), Surface::Light, content);
        // At y = 300 this text button is out of sight in all three bodies and must not be
        // reported, because it is not the main action.
        quiet->setGeometry(10, 300, 160, 36);
        area->setWidget(content);
        // Returned so that the caller can place it; the window already owns it.
        return area;
    };
    // The button spans 20 to 56 and is visible in full.
    body(20, QStringLiteral("inSight"))->setGeometry(0, 0, 200, 120);
    // The button spans 100 to 136, so at least its last 16 pixels lie below the edge. A button
    // seen in part counts as out of sight.
    body(100, QStringLiteral("cut"))->setGeometry(200, 0, 200, 120);
    body(200, QStringLiteral("belowTheFold"))->setGeometry(0, 150, 200, 120);
    show();
    const Findings found = actionsOutOfSight(window.get());
    EXPECT_EQ(kinds(found), (QStringList{QStringLiteral("out-of-sight"), QStringLiteral("out-of-sight")})) << all(found).toStdString();
    EXPECT_TRUE(all(found).contains(QStringLiteral("#cut"))) << all(found).toStdString();
    EXPECT_TRUE(all(found).contains(QStringLiteral("#belowTheFold"))) << all(found).toStdString();
}

namespace {
// A dialog's head: its title in the title face, a line under it.
QLabel *titleLabel(const QString &text, QWidget *parent, int y = 10)
{
    auto *title = new QLabel(text, parent);
    // The body label in the case below keeps its default font, so the title face sets the two
    // apart.
    title->setFont(Theme::font(TextRole::DialogTitle));
    title->setGeometry(10, y, 380, 30);
    return title;
}
} // namespace

TEST_F(ScreenChecks, AScreenShowsItsOwnTitleNotAnothersOne)
{
    struct Case {
        const char *name;
        QString shown;   // the title on screen; empty: none
        ExpectedTitle expected;
        bool found;
    };
    const QString en = QStringLiteral("en");
    // A title cut with an ellipsis is accepted if its beginning fits the expected text: the first
    // 8 characters of the right title pass, while 8 characters of another title do not. A missing
    // title is a finding except where `untitled()` says that none is due.
    const Case cases[] = {
        {"its own", trIn(en, "settings"), titled("settings"), false},
        {"another screen's", trIn(en, "app_routing_title"), titled("settings"), true},
        {"its placeholder filled in", trIn(en, "routing_details").replace(QStringLiteral("{mode}"), trIn(en, "mode_smart")),
         titled("routing_details"), false},
        {"cut with an ellipsis", trIn(en, "home_mode_sheet_title").left(8) + QChar(0x2026), titled("home_mode_sheet_title"), false},
        {"another one cut", trIn(en, "sub_page_title").left(8) + QChar(0x2026), titled("sub_groups_title"), true},
        {"a name", QStringLiteral("Velto"), named("Velto"), false},
        {"none where one is due", QString(), titled("settings"), true},
        {"none on an untitled sheet", QString(), untitled(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row of the table gets a container of its own, and the check is given this container
        // instead of the window. Deleting it removes the title and the body text together.
        auto *scope = new QWidget(window.get());
        scope->setGeometry(0, 0, 400, 300);
        if (!c.shown.isEmpty())
            titleLabel(c.shown, scope);
        // Body text under the title is never taken for it.
        auto *body = new QLabel(trIn(en, "about_desc"), scope);
        // Starts at y = 60, below the title, which ends at 40. In the rows without a title this is
        // the one text on the screen and still must not pass for a title.
        body->setGeometry(10, 60, 380, 24);
        show();
        const Findings found = wrongTitle(scope, c.expected, en);
        EXPECT_EQ(kinds(found), c.found ? QStringList{QStringLiteral("wrong-title")} : QStringList{}) << all(found).toStdString();
        delete scope;
    }
}

TEST_F(ScreenChecks, ATextCutWithAnEllipsisIsFoundWhereverItIsShown)
{
    const QString en = QStringLiteral("en");
    const QString whole = trIn(en, "about_desc");
    // Shortened beforehand, so the string itself ends in an ellipsis. A widget showing it has room
    // for all it was given and cuts nothing itself.
    const QString cut = QFontMetrics(window->font()).elidedText(whole, Qt::ElideRight, 120);
    // Guards the table below: if the sentence ever fitted into 120 pixels, `cut` would be the
    // whole text and those rows would test nothing.
    ASSERT_TRUE(cut.endsWith(QChar(0x2026)));
    struct Case {
        const char *name;
        // Makes the widget under the parent it is given. The lambdas hold references to `whole`,
        // `cut` and `en`, so they may run only while this function does.
        std::function<QWidget *(QWidget *)> make;
        QStringList kinds;
    };
    const Case cases[] = {
        {"a whole text in a label", [&](QWidget *p) { return new QLabel(whole, p); }, {}},
        {"a cut text in a plain label", [&](QWidget *p) { return new QLabel(cut, p); }, {QStringLiteral("elided")}},
        {"a cut text on a button", [&](QWidget *p) { return ButtonFactory::text(cut, Surface::Light, p); }, {QStringLiteral("elided")}},
        {"a cut text painted as it was given",
         [&](QWidget *p) { return new PaintedRow({{cut, Theme::text(), QRect(10, 0, 380, 30)}}, p); },
         {QStringLiteral("elided")}},
        {"a drop-down wide enough for its choice",
         [&](QWidget *p) {
             auto *combo = new QComboBox(p);
             combo->addItem(trIn(en, "ch_auto"));
             return combo;
         },
         {}},
        {"a drop-down too narrow for its choice",
         [&](QWidget *p) {
             auto *combo = new QComboBox(p);
             combo->addItem(whole);
             // Also serves as a mark: a fixed width lowers the maximum width, by which the loop
             // below tells the narrow widgets from the others.
             combo->setFixedWidth(120);
             return combo;
         },
         {QStringLiteral("elided")}},
        {"a hint with room in its field",
         [&](QWidget *p) {
             auto *edit = new QLineEdit(p);
             edit->setPlaceholderText(trIn(en, "rp_search_hint"));
             return edit;
         },
         {}},
        {"a hint cut in a narrow field",
         [&](QWidget *p) {
             auto *edit = new QLineEdit(p);
             edit->setPlaceholderText(whole);
             edit->setFixedWidth(120);
             return edit;
         },
         {QStringLiteral("elided")}},
    };
    DrawnTextRecorder recording(window.get());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QWidget *w = c.make(window.get());
        w->setObjectName(QStringLiteral("shown"));
        w->move(0, 0);
        // A widget without a fixed width has Qt's very large default maximum and gets at least 390
        // pixels. One fixed at 120 keeps its width and only has its height set.
        if (w->maximumWidth() > 1000)
            w->resize(std::max(w->sizeHint().width(), 390), std::max(w->sizeHint().height(), 30));
        else
            w->resize(w->width(), std::max(w->sizeHint().height(), 30));
        show();
        recording.clear();
        window->grab();
        Findings found = textFit(window.get());
        // The results of both checks are joined, and each bad row expects a single "elided", so
        // the same cut must not be reported by both.
        found += cutTexts(window.get(), en);
        EXPECT_EQ(kinds(found), c.kinds) << all(found).toStdString();
        // A screen may allow a widget of its own to cut its text.
        EXPECT_TRUE(withoutAllowedCuts(found, {QStringLiteral("shown")}).isEmpty());
        delete w;
    }
    // The texts recorded hold fonts: gone before the application is.
    recording.clear();
}

TEST_F(ScreenChecks, AFilledButtonIsKnownByWhatTheKitMadeNotByItsStyleSheet)
{
    auto *area = new QScrollArea(window.get());
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget;
    content->setMinimumSize(180, 400);
    // A filled button whose style sheet a screen rewrote in another order.
    auto *main = ButtonFactory::filled(QStringLiteral("Create Order"), Surface::Light, content);
    main->setStyleSheet(QStringLiteral("QPushButton { font-weight: 600; background: #2563eb; color: white; }"));
    // Starts at y = 200 in an area 120 high, so the main button is below the visible part.
    main->setGeometry(10, 200, 160, 36);
    // A text button styled to look filled is still a text button.
    auto *quiet = ButtonFactory::text(QStringLiteral("Later"), Surface::Light, content);
    quiet->setStyleSheet(QStringLiteral("QPushButton { background: #2563eb; }"));
    // Out of sight too, so it would be reported if the blue in its style sheet made it count as a
    // filled button.
    quiet->setGeometry(10, 300, 160, 36);
    area->setWidget(content);
    area->setGeometry(0, 0, 200, 120);
    show();
    EXPECT_TRUE(isFilledButton(main));
    EXPECT_FALSE(isFilledButton(quiet));
    const Findings found = actionsOutOfSight(window.get());
    // One finding for two hidden buttons: the kit's filled one counts and the restyled text button
    // does not.
    EXPECT_EQ(kinds(found), QStringList{QStringLiteral("out-of-sight")}) << all(found).toStdString();
    EXPECT_TRUE(all(found).contains(QStringLiteral("Create Order"))) << all(found).toStdString();
}

TEST_F(ScreenChecks, ASnackBarNeverCoversAText)
{
    struct Case {
        const char *name;
        QRect bar;
        bool found;
    };
    // The status line ends at y = 260. A bar from 240 covers its lower 20 pixels, while one from
    // 264 leaves a gap of 4.
    const Case cases[] = {
        {"over the status line", QRect(20, 240, 360, 48), true},
        {"below it", QRect(20, 264, 360, 30), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto *status = new QLabel(trIn(QStringLiteral("en"), "status_idle"), window.get());
        status->setGeometry(10, 230, 380, 30);
        auto *bar = new QWidget(window.get());
        // A plain widget, so the name is all that marks it as the bar for the check.
        bar->setObjectName(QStringLiteral("snackBar"));
        bar->setGeometry(c.bar);
        auto *text = new QLabel(trIn(QStringLiteral("en"), "sub_url_copied"), bar);
        // Relative to the bar, so this text lies within the bar in both rows.
        text->setGeometry(8, 4, 300, 20);
        show();
        const Findings found = snackBarCovers(window.get());
        EXPECT_EQ(kinds(found), c.found ? QStringList{QStringLiteral("overlap")} : QStringList{}) << all(found).toStdString();
        // The bar's own text is always inside its rectangle and must not be taken for a text that
        // it covers.
        EXPECT_FALSE(all(found).contains(QStringLiteral("copied"))) << all(found).toStdString();
        delete status;
        delete bar;
    }
}

TEST_F(ScreenChecks, EachChineseScreenIsInItsOwnScript)
{
    struct Case {
        const char *text;
        const char *language;
        bool found;
    };
    // One character of the other script is enough: "設定" fails for `zh_CN` because of "設", although
    // "定" is the same in both scripts. Each pair is tried both ways round, so a check that knows
    // only one direction fails.
    const Case cases[] = {
        {"设置", "zh_TW", true},
        {"設定", "zh_TW", false},
        {"設定", "zh_CN", true},
        {"设置", "zh_CN", false},
        {"成功导入 2 个节点", "zh_TW", true},
        {"連線中", "zh_CN", true},
        // Both scripts share many characters, and other languages are not read.
        {"香港", "zh_TW", false},
        {"香港", "zh_CN", false},
        {"設定", "ja", false},
        // A language's own name is written in its own script everywhere.
        {"繁體中文", "zh_CN", false},
        {"简体中文", "zh_TW", false},
        {"设置", "en", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Each text is checked alone, so a finding can only come from that row.
        const Findings found = wrongScript({QString::fromUtf8(c.text)}, QString::fromLatin1(c.language));
        EXPECT_EQ(kinds(found), c.found ? QStringList{QStringLiteral("wrong-script")} : QStringList{}) << all(found).toStdString();
    }
    // Every pair is two different characters.
    for (const auto &[simplified, traditional] : simplifiedTraditionalPairs())
        EXPECT_NE(simplified, traditional);
}

TEST_F(ScreenChecks, AnIconIsDrawnWhole)
{
    // Drawn at 24 pixels, the size that the table below measures against.
    const QPixmap picture = iconPixmap(QStringLiteral("bolt"), 24, Theme::text());
    struct Case {
        const char *name;
        QSize size;
        bool found;
    };
    // The two bad rows cut one side each: 12 of 24 pixels in width, then 14 of 24 in height. The
    // first is an exact fit and must pass.
    const Case cases[] = {
        {"room for all of it", QSize(24, 24), false},
        {"half of it", QSize(12, 24), true},
        {"cut at the bottom", QSize(24, 14), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto *label = new QLabel(window.get());
        label->setPixmap(picture);
        label->setGeometry(QRect(QPoint(10, 10), c.size));
        auto *button = ButtonFactory::icon(QStringLiteral("bolt"), QStringLiteral("Bolt"), Surface::Light, window.get());
        // Set explicitly, so the icon stays at 24 pixels however small the button is made.
        button->setIconSize(QSize(24, 24));
        button->setGeometry(QRect(QPoint(100, 10), c.size));
        show();
        const Findings found = iconsCut(window.get());
        // Two findings per bad row, one for the label's picture and one for the button's icon.
        EXPECT_EQ(kinds(found), c.found ? (QStringList{QStringLiteral("icon-cut"), QStringLiteral("icon-cut")}) : QStringList{})
            << all(found).toStdString();
        delete label;
        delete button;
    }
}

TEST_F(ScreenChecks, AFillPaintedOverATextIsAnOverlap)
{
    struct Case {
        const char *name;
        QRect fill;   // a filled widget laid over the label; empty: none
        QRect paintedOver; // a fill the row paints over its own text; empty: none
        QStringList kinds;
    };
    // The label covers x = 10 to 210. The fill at 250 misses it; the one from 10 to 130 hides 120
    // of its 200 pixels.
    const Case cases[] = {
        {"nothing over it", {}, {}, {}},
        {"a fill beside it", QRect(250, 10, 100, 30), {}, {}},
        {"a fill over half of it", QRect(10, 10, 120, 30), {}, {QStringLiteral("overlap")}},
        {"a fill painted over a painted text", {}, QRect(10, 60, 200, 30), {QStringLiteral("overlap")}},
    };
    DrawnTextRecorder recording(window.get());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto *label = new QLabel(QStringLiteral("Residential"), window.get());
        label->setGeometry(10, 10, 200, 30);
        // The table gives the painted fill in window coordinates, and moving it up by 60 turns it
        // into the row's own, since the row sits at y = 60. An empty rectangle keeps its zero size
        // when moved, so it is still null and the row paints no fill.
        auto *row = new PaintedRow({{QStringLiteral("Premium"), Theme::text(), QRect(10, 0, 200, 30), false,
                                     c.paintedOver.translated(0, -60)}},
                                   window.get());
        row->setGeometry(0, 60, 300, 30);
        QWidget *fill = nullptr;
        if (!c.fill.isNull()) {
            fill = new QWidget(window.get());
            // Without this the plain widget would paint nothing and would hide no text.
            fill->setAutoFillBackground(true);
            QPalette pal = fill->palette();
            pal.setColor(QPalette::Window, Theme::colour(ThemeColour::Blue));
            fill->setPalette(pal);
            fill->setGeometry(c.fill);
            // The fill has to lie above the label in the stacking order to cover it.
            fill->raise();
        }
        show();
        recording.clear();
        const QImage image = window->grab().toImage();
        const Findings found = fillsOverTexts(window.get(), image);
        EXPECT_EQ(kinds(found), c.kinds) << all(found).toStdString();
        delete label;
        delete row;
        // Null in the rows without a fill widget, where `delete` does nothing.
        delete fill;
    }
}

TEST_F(ScreenChecks, TheNamesReadTheSameInEveryLanguageAreNoTextOfTheTable)
{
    // A name on the list that is also a whole text of the table would let
    // that text pass in every other language.
    for (const QString &name : sameInEveryLanguage()) {
        SCOPED_TRACE(name.toStdString());
        // Compares every name with every text in all four languages. Only a whole text counts,
        // after trimming, so a name may still appear inside a longer sentence of the table.
        for (const QString &language : {QStringLiteral("zh_CN"), QStringLiteral("zh_TW"), QStringLiteral("en"), QStringLiteral("ja")})
            for (const QString &key : textTableKeys())
                EXPECT_NE(trIn(language, key).trimmed(), name) << key.toStdString() << " in " << language.toStdString();
    }
}
