// The kit's look as a user meets it: readable colours, one face per
// language, texts that break between words, the style of the stock
// controls, "&" shown as written, and the logo.
#include "app/core/locale_controller.h"
#include "app/home/connect_button.h"
#include "app/shell/host_menu_translator.h"
#include "app/ui/button_factory.h"
#include "app/ui/chip.h"
#include "app/ui/fit_label.h"
#include "app/ui/kit_style.h"
#include "app/ui/label_factory.h"
#include "app/ui/logo_mark.h"
#include "app/ui/text_fit.h"
#include "app/ui/theme.h"
#include "support/async_test.h"
#include "support/test_environment.h"
#include "support/test_locale.h"

#include <QAccessible>
#include <QApplication>
#include <QInputDevice>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRawFont>
#include <QStyleOptionComboBox>
#include <QTextLayout>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <memory>

using namespace velto;
using namespace velto::testing;

namespace {

// Shown windows register input devices in a list Qt makes on first use; it
// must outlive the static application object.
[[maybe_unused]] const bool kInputDeviceListFirst = (QInputDevice::devices(), true);

class KitLook : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApp(true);
        Theme::applyApplicationTheme();
    }
    void TearDown() override { Theme::applyLanguageFont(QStringLiteral("en")); }
    void useLanguage(const QString &language)
    {
        locale().setLanguageChoiceSilently(language);
        Theme::applyLanguageFont(language);
    }
    velto::testing::TestLocale locale{QStringLiteral("en")};
};

// The faces that draw `text` in `font`, as the painter lays it out.
QSet<QString> facesDrawing(const QString &text, const QFont &font)
{
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QSet<QString> faces;
    for (const QGlyphRun &run : layout.glyphRuns())
        faces.insert(run.rawFont().familyName() + QLatin1Char('/') + run.rawFont().styleName());
    return faces;
}

} // namespace

TEST_F(KitLook, TheConnectButtonsLabelReadsOnEveryFillItTakes)
{
    const QFont label = Theme::font(TextRole::ConnectLabel);
    ConnectButton button;
    for (const auto display : {HomeDisplayState::Idle, HomeDisplayState::Busy, HomeDisplayState::Verifying,
                               HomeDisplayState::Connected}) {
        button.setDisplay(display, 0.5, QStringLiteral("Connecting..."));
        const QColor base = button.colour();
        for (const QColor &fill : {base, Theme::pressed(base), base.lighter(ConnectButton::kHoverLighter),
                                   base.darker(ConnectButton::kShadeDarker)}) {
            const double ratio = Theme::contrastRatio(Theme::textOn(fill), fill);
            EXPECT_GE(ratio, Theme::minimumContrastFor(label)) << fill.name().toStdString();
        }
        EXPECT_EQ(button.labelColour(), Theme::textOn(button.colour()));
    }
    // The fault this guards against: white text on amber, green and grey-blue.
    EXPECT_LT(Theme::contrastRatio(Qt::white, Theme::colour(ThemeColour::Amber, Surface::Dark)), 2.0);
    EXPECT_NE(Theme::textOn(Theme::colour(ThemeColour::Amber, Surface::Dark)), QColor(Qt::white));
}

TEST_F(KitLook, FilledButtonsAndPaletteTextsMeetTheirContrast)
{
    const double need = Theme::kMinimumContrast;
    for (const Surface surface : {Surface::Light, Surface::Dark}) {
        for (const auto name : {ThemeColour::Green, ThemeColour::Amber, ThemeColour::Orange, ThemeColour::Red,
                                ThemeColour::Blue, ThemeColour::GreyBlue, ThemeColour::Grey}) {
            const QColor fill = Theme::colour(name, surface);
            EXPECT_GE(Theme::contrastRatio(Theme::textOn(fill), fill), need) << fill.name().toStdString();
            // The same colour as a text on the surface's background and card.
            for (const QColor &under : {Theme::backgroundOf(surface), Theme::cardOf(surface)}) {
                const QColor ink = Theme::inkFor(fill, under);
                EXPECT_GE(Theme::contrastRatio(ink, under), need) << fill.name().toStdString() << " on " << under.name().toStdString();
                EXPECT_EQ(ink.hslHue() < 0, fill.hslHue() < 0); // a grey stays grey, a hue its hue
            }
        }
        EXPECT_GE(Theme::contrastRatio(Theme::textOn(surface), Theme::backgroundOf(surface)), need);
        EXPECT_GE(Theme::contrastRatio(Theme::textOn(surface), Theme::cardOf(surface)), need);
        EXPECT_GE(Theme::contrastRatio(Theme::secondaryTextOn(surface), Theme::cardOf(surface)), need);
    }
    // A colour that reads already is kept as it is.
    EXPECT_EQ(Theme::inkFor(Theme::colour(ThemeColour::Blue), Theme::surface()), Theme::colour(ThemeColour::Blue));
    // The thresholds: 3:1 only for large text.
    QFont bold = Theme::font(TextRole::Body);
    bold.setPixelSize(19);
    bold.setWeight(QFont::Bold);
    EXPECT_EQ(Theme::minimumContrastFor(bold), 3.0);
    EXPECT_EQ(Theme::minimumContrastFor(Theme::font(TextRole::Title)), 4.5); // 20 px semibold is not bold
}

TEST_F(KitLook, TextFitBreaksOnlyBetweenWords)
{
    struct Case {
        const char *text;
        QStringList words;
    };
    const Case cases[] = {
        {"应用", {QStringLiteral("应用")}},
        {"アプリ", {QStringLiteral("アプリ")}},
        {"スマート分流", {QStringLiteral("スマート"), QStringLiteral("分流")}},
        {"現在の出口", {QStringLiteral("現在の"), QStringLiteral("出口")}},
        {"Smart Split", {QStringLiteral("Smart "), QStringLiteral("Split")}},
        {"VIP 付费模式", {QStringLiteral("VIP "), QStringLiteral("付费模式")}},
        // A number keeps the word it counts; an address keeps its "://".
        // A separator dot stays at the end of the line before it.
        {"1.5x · 12.40 MB/s", {QStringLiteral("1.5x · "), QStringLiteral("12.40 MB/"), QStringLiteral("s")}},
        {"Free Public Pool (0 quota)", {QStringLiteral("Free "), QStringLiteral("Public "), QStringLiteral("Pool "), QStringLiteral("(0 quota)")}},
        {"3 nodes", {QStringLiteral("3 nodes")}},
        {"Active Routing · Smart\u00A0Split", {QStringLiteral("Active "), QStringLiteral("Routing · "), QStringLiteral("Smart\u00A0Split")}},
        {"URL: https://velto.test", {QStringLiteral("URL: "), QStringLiteral("https://velto.test")}},
        {"https://velto.test/a/b", {QStringLiteral("https://velto.test/"), QStringLiteral("a/"), QStringLiteral("b")}},
        {"已连接（智能分流）", {QStringLiteral("已连接"), QStringLiteral("（智能分流）")}},
        {"アプリ（任意）", {QStringLiteral("アプリ"), QStringLiteral("（任意）")}},
        {"🇯🇵 日本", {QStringLiteral("🇯🇵 "), QStringLiteral("日本")}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TextFit::words(QString::fromUtf8(c.text)), c.words) << c.text;
}

TEST_F(KitLook, CjkPunctuationNeverStartsOrEndsALine)
{
    // "^" marks the place asked about: may a line break there?
    struct Case {
        const char *text;
        bool mayBreak;
    };
    const Case cases[] = {
        // Closing punctuation and marks that end a phrase never start a line.
        {"住宅线路^。", false},
        {"確認し^、反映", false},
        {"交易所提币^）...", false},
        {"反映しました^！", false},
        {"ですか^？TxHash", false},
        {"要^】", false},
        {"秒^～", false},
        {"スマート^・分流", false},
        {"智能分流^”模式", false},
        {"don^’t", false},
        {"don’^t", false},
        // Small kana, the long-vowel mark and iteration marks belong to the
        // syllable before them.
        {"すご^ーい", false},
        {"大^ッ嫌い", false},
        {"ちょ^っと", false},
        {"の^々", false},
        // Opening brackets and quotes never end a line.
        {"（^通常", false},
        {"「^重要", false},
        {"“^智能", false},
        {"【^重要】", false},
        // Before an opening bracket, after closing punctuation: a break.
        {"确认^（通常 5–15 秒", true},
        {"说^“智能分流”", true},
        {"です。^次に", true},
        {"支払いを確認し、^反映しました！", true},
        {"智能分流”^模式", true},
        {"アプリ^（任意）", true},
        {"現在の^出口", true},
    };
    for (const Case &c : cases) {
        QString text = QString::fromUtf8(c.text);
        const qsizetype at = text.indexOf(QLatin1Char('^'));
        ASSERT_GT(at, 0) << c.text;
        text.remove(at, 1);
        EXPECT_EQ(TextFit::mayBreakBefore(text, at), c.mayBreak) << c.text;
    }
}

TEST_F(KitLook, AWordWiderThanItsLineIsBrokenByThePunctuationRulesToo)
{
    useLanguage(QStringLiteral("zh_TW"));
    const QFont f = Theme::font(TextRole::Body);
    // One run with no place to break, just too wide with its "。".
    const QString run = QStringLiteral("隨時儲值或兌換序號即可恢復高速與住宅線路。");
    const int room = int(std::ceil(TextFit::width(run.chopped(1), f)));
    const QStringList lines = TextFit::lines(run, f, room, 0);
    ASSERT_EQ(lines.size(), 2);
    // The "。" takes the character before it along, never a line of its own.
    EXPECT_EQ(lines.at(1), QStringLiteral("路。"));
    EXPECT_EQ(lines.join(QString()), run);
    // A bracketed run wider than its line: no line ends in its "（" or
    // starts with its "）".
    useLanguage(QStringLiteral("ja"));
    const QString bracketed = QStringLiteral("（確認中）");
    const int narrow = int(std::ceil(TextFit::width(QStringLiteral("（確認"), f))) - 1;
    const QStringList broken = TextFit::lines(bracketed, f, narrow, 0);
    EXPECT_GE(broken.size(), 2) << broken.join(QLatin1Char('/')).toStdString();
    EXPECT_EQ(broken.join(QString()), bracketed);
    for (const QString &line : broken) {
        EXPECT_FALSE(line.endsWith(QChar(u'（'))) << line.toStdString();
        EXPECT_FALSE(line.startsWith(QChar(u'）'))) << broken.join(QLatin1Char('/')).toStdString();
    }
}

// A paragraph from the label factory is laid out by TextFit: it breaks
// where TextFit allows, and at its given width a CJK run wider than the
// column neither widens the column nor gets cut; the word-wide kind asks for
// its widest word.
TEST_F(KitLook, AFactoryParagraphBreaksBetweenWordsAndNeverWidensItsColumn)
{
    useLanguage(QStringLiteral("zh_TW"));
    const QString text = QStringLiteral("您的 VIP 方案或共享額度已用盡。隨時儲值或兌換序號即可恢復高速與住宅線路。");
    QWidget column;
    auto *layout = new QVBoxLayout(&column);
    layout->setContentsMargins(0, 0, 0, 0);
    FitLabel *given = LabelFactory::paragraph(text, TextRole::Body, Theme::text(), &column);
    FitLabel *widest = LabelFactory::paragraph(QStringLiteral("ランク: スタンダード（無料）"), TextRole::Body, Theme::text(),
                                               &column, LabelFactory::Width::WidestWord);
    layout->addWidget(given);
    layout->addWidget(widest);
    const int run = int(std::ceil(TextFit::width(QStringLiteral("隨時儲值或兌換序號即可恢復高速與住宅線路。"), given->font())));
    EXPECT_LT(column.minimumSizeHint().width(), run);
    EXPECT_EQ(widest->minimumSizeHint().width(), TextFit::widestWord(widest->text(), widest->font()));
    column.resize(run - 20, 400);
    column.show();
    QApplication::processEvents();
    EXPECT_EQ(given->width(), run - 20);
    const QStringList lines = given->visibleLines();
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines.join(QString()).remove(QLatin1Char(' ')), QString(text).remove(QLatin1Char(' ')));
    for (const QString &line : lines) {
        EXPECT_LE(TextFit::width(line, given->font()), run - 20) << line.toStdString();
        EXPECT_FALSE(line.startsWith(QChar(u'。'))) << line.toStdString();
    }
    EXPECT_GE(given->height(), given->heightForWidth(given->width()));
}

TEST_F(KitLook, LinesKeepWordsWholeAndBreakOnlyWhatCannotFit)
{
    useLanguage(QStringLiteral("ja"));
    const QFont f = Theme::font(TextRole::Title);
    const QString header = QStringLiteral("スマート分流");
    const int room = int(std::ceil(TextFit::width(QStringLiteral("スマート分"), f)));
    EXPECT_EQ(TextFit::lines(header, f, room, 0), (QStringList{QStringLiteral("スマート"), QStringLiteral("分流")}));
    // Two lines at most: the rest is elided on the second.
    const QString long3 = QStringLiteral("スマート分流 スマート分流 スマート分流");
    const QStringList two = TextFit::lines(long3, f, room, 2);
    ASSERT_EQ(two.size(), 2);
    EXPECT_TRUE(two.last().endsWith(QChar(0x2026)));
    // A word wider than the whole line is the one thing broken inside.
    const QString url = QStringLiteral("https://subscriptions.example/very/long/path/token0123456789abcdef");
    for (const QString &line : TextFit::lines(url, f, 120, 0))
        EXPECT_LE(TextFit::width(line, f), 120.0) << line.toStdString();
    EXPECT_EQ(TextFit::lines(url, f, 120, 0).join(QString()), url);
    // "\n" breaks.
    EXPECT_EQ(TextFit::lines(QStringLiteral("A\nB"), f, 300, 0), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
}

TEST_F(KitLook, AChipNeverAsksForLessThanItsWidestWord)
{
    useLanguage(QStringLiteral("zh_CN"));
    Chip chip;
    chip.setText(QStringLiteral("应用"));
    chip.setIconName(QStringLiteral("apps"));
    chip.resize(chip.minimumSizeHint().width(), chip.minimumSizeHint().height());
    EXPECT_EQ(chip.visibleLines(), QStringList{QStringLiteral("应用")});
    chip.setText(QStringLiteral("应用 域名 规则"));
    chip.resize(chip.minimumSizeHint());
    ASSERT_GE(chip.visibleLines().size(), 1);
    for (QString line : chip.visibleLines()) {
        if (line.endsWith(QChar(0x2026)))
            line.chop(1);
        const qsizetype at = chip.text().indexOf(line);
        ASSERT_GE(at, 0) << line.toStdString();
        EXPECT_TRUE(at == 0 || chip.text().at(at - 1) == QLatin1Char(' ')) << line.toStdString();
        EXPECT_TRUE(at + line.size() == chip.text().size() || chip.text().at(at + line.size()) == QLatin1Char(' ')
                    || chip.visibleLines().last().endsWith(QChar(0x2026)))
            << line.toStdString();
    }
}

TEST_F(KitLook, EachLanguageDrawsInItsOwnFaceAndWidgetsFollowAChange)
{
    QLabel body(QStringLiteral("x"));
    body.setFont(Theme::font(TextRole::Body));
    QLabel mono(QStringLiteral("x"));
    mono.setFont(Theme::font(TextRole::Monospace));
    const QString monoFace = mono.font().family();
    const struct {
        const char *language;
        const char *face;
        const char *sample;
    } cases[] = {
        {"zh_CN", "Noto Sans CJK SC", "当前出口 VIP"},
        {"zh_TW", "Noto Sans CJK TC", "目前出口 VIP"},
        {"ja", "Noto Sans CJK JP", "現在の出口 VIP"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        useLanguage(QString::fromLatin1(c.language));
        EXPECT_EQ(QApplication::font().family(), QString::fromLatin1(c.face));
        EXPECT_EQ(body.font().family(), QString::fromLatin1(c.face));
        EXPECT_EQ(Theme::font(TextRole::Secondary).family(), QString::fromLatin1(c.face));
        EXPECT_EQ(body.font().pixelSize(), Theme::kBodyPx); // only the face changes
        EXPECT_EQ(mono.font().family(), monoFace);
        // One face, one weight for a whole label, bold included.
        QFont bold = Theme::font(TextRole::Title);
        const QSet<QString> faces = facesDrawing(QString::fromUtf8(c.sample), bold);
        EXPECT_EQ(faces.size(), 1) << QStringList(faces.values()).join(QStringLiteral(", ")).toStdString();
    }
    useLanguage(QStringLiteral("en"));
    EXPECT_EQ(body.font().family(), Theme::uiFamilies(QStringLiteral("en")).first());
}

TEST_F(KitLook, StockControlsTakeTheKitStyleAndGrowWithTheirFace)
{
    ASSERT_NE(qobject_cast<KitStyle *>(QApplication::style()), nullptr);
    for (const char *language : {"en", "ja", "zh_TW"}) {
        SCOPED_TRACE(language);
        useLanguage(QString::fromLatin1(language));
        QWidget page;
        page.resize(360, 200);
        auto *combo = new QComboBox(&page);
        combo->addItem(QStringLiteral("ダイレクト接続（プロキシを経由しない）とても長い選択肢の名前"));
        combo->addItem(QStringLiteral("Proxy"));
        auto *edit = new QLineEdit(&page);
        edit->setPlaceholderText(QStringLiteral("例: mail.example"));
        page.show();
        spinEventLoop(std::chrono::milliseconds(10));
        const int text = combo->fontMetrics().height();
        // The text never sits on the border: the field has the text's height
        // and the padding above and below it.
        EXPECT_GE(combo->sizeHint().height(), text + 2 * KitStyle::kFieldPadY);
        QStyleOptionComboBox opt;
        opt.initFrom(combo);
        opt.rect = QRect(QPoint(), combo->sizeHint());
        const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, combo);
        EXPECT_GE(field.height(), text);
        // A long choice does not widen its row; it is elided in the box.
        EXPECT_LT(combo->sizeHint().width(), 260);
        EXPECT_GE(edit->sizeHint().height(), std::max(edit->fontMetrics().height() + 2 * KitStyle::kFieldPadY,
                                                      int(KitStyle::kFieldMinHeight)));
    }
    QCheckBox box(QStringLiteral("Attach logs"));
    EXPECT_EQ(box.style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, &box), KitStyle::kIndicatorPx);
}

TEST_F(KitLook, AnAmpersandIsShownAsWritten)
{
    QWidget parent;
    QPushButton *button = ButtonFactory::outlined(QStringLiteral("Manage Subscriptions & Nodes"), Surface::Dark, &parent);
    EXPECT_EQ(button->text(), QStringLiteral("Manage Subscriptions && Nodes"));
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Manage Subscriptions & Nodes"));
    ButtonFactory::setText(button, QStringLiteral("订阅 & 节点"));
    EXPECT_EQ(button->text(), QStringLiteral("订阅 && 节点"));
}

TEST_F(KitLook, FitLabelKeepsItsWholeTextAndElidesOnlyWhereAsked)
{
    FitLabel title(QStringLiteral("Routing rules for every application"), FitLabel::Mode::Elide);
    title.resize(80, 30);
    EXPECT_EQ(title.text(), QStringLiteral("Routing rules for every application"));
    EXPECT_TRUE(title.isElided());
    ASSERT_EQ(title.visibleLines().size(), 1);
    EXPECT_LE(TextFit::width(title.visibleLines().first(), title.font()), 80.0);

    FitLabel header(QStringLiteral("Smart Split"), FitLabel::Mode::Wrap);
    EXPECT_GE(header.minimumSizeHint().width(), int(TextFit::width(QStringLiteral("Split"), header.font())));
    header.resize(header.minimumSizeHint().width(), 100);
    EXPECT_EQ(header.visibleLines(), (QStringList{QStringLiteral("Smart"), QStringLiteral("Split")}));
    EXPECT_FALSE(header.isElided());
    EXPECT_EQ(header.heightForWidth(header.width()), 2 * header.fontMetrics().lineSpacing());
}

TEST_F(KitLook, TheLogoReadsAtThirtyTwoPixelsOnLightAndDark)
{
    const QImage logo = LogoMark::pixmap(LogoMark::kDefaultPx, 1.0).toImage();
    ASSERT_EQ(logo.size(), QSize(32, 32));
    EXPECT_EQ(qAlpha(logo.pixel(0, 0)), 0); // rounded tile: the corner is see-through
    int white = 0;
    int blue = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const QColor c = QColor::fromRgba(logo.pixel(x, y));
            if (c.alpha() < 250)
                continue;
            if (c.red() > 240 && c.green() > 240 && c.blue() > 240)
                ++white;
            else if (c.blue() > c.red() + 60)
                ++blue;
        }
    }
    EXPECT_GT(white, 40); // the mark
    EXPECT_GT(blue, 400); // the tile
    // The mark on its tile, and the tile on both surfaces, stand out.
    const QColor tile = QColor::fromRgba(logo.pixel(16, 28));
    EXPECT_GE(Theme::contrastRatio(Qt::white, tile), 3.0);
    EXPECT_GE(Theme::contrastRatio(tile, Theme::pageBackground()), 3.0);
    EXPECT_GE(Theme::contrastRatio(tile, Theme::homeBackground()), 3.0);
    const QImage twice = LogoMark::pixmap(32, 2.0).toImage();
    EXPECT_EQ(twice.size(), QSize(64, 64));
    EXPECT_FALSE(LogoMark::icon().isNull());
}

TEST_F(KitLook, TheHostMenuHasEveryTextInEveryLanguage)
{
    for (const QString &english : HostMenuTranslator::menuTexts()) {
        for (const QString &language : {QStringLiteral("zh_CN"), QStringLiteral("zh_TW"), QStringLiteral("en"),
                                        QStringLiteral("ja")}) {
            EXPECT_FALSE(HostMenuTranslator::menuText(language, english).isEmpty()) << english.toStdString();
        }
    }
    HostMenuTranslator translator;
    locale().setLanguageChoiceSilently(QStringLiteral("ja"));
    EXPECT_EQ(translator.translate(HostMenuTranslator::kContext, "Close Window"), QStringLiteral("ウインドウを閉じる"));
    EXPECT_TRUE(translator.translate("OtherWindow", "Close Window").isEmpty());
    locale().setLanguageChoiceSilently(QStringLiteral("zh_TW"));
    EXPECT_EQ(translator.translate(HostMenuTranslator::kContext, "Window"), QStringLiteral("視窗"));
}
