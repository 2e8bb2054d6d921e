/*
 * Drives the region picker page through its own widgets and checks what it shows, what its model
 * holds and what it hands back. Each test pushes a page with a chosen list of regions; a pick in a
 * sheet goes into the model, Add moves it into the selection, and Save completes the page's
 * outcome with that list, while Escape completes it without a value. The page and its outcome are
 * kept in the fixture and replaced by each open(), which must come before the other helpers. Later
 * tests look at how the sheets are drawn, dragged and translated.
 */
#include "app/core/text_table.h"
#include "app/screens/region_picker_page.h"
#include "app/ui/action_tile.h"
#include "app/ui/bottom_sheet.h"
#include "screens/screen_test_fixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace velto;
using namespace velto::testing;

namespace {

// Holds the page under test and the outcome of pushing it. The helpers read `page` without a
// check, so open() comes first.
class RegionPickerTest : public ScreenTest {
protected:
    // Without a catalogue the page gets the built-in one. The regions need not be in it: tests
    // pass codes such as "X0" on purpose.
    RegionPickerPage *open(QStringList regions, RegionCatalogue catalogue = builtinRegionCatalogue())
    {
        // 12 is the largest number of regions the page accepts; it comes back in the header and in
        // the message about a full list.
        page = new RegionPickerPage(std::move(catalogue), std::move(regions), 12);
        outcome = push(page);
        return page;
    }
    // Looks the label up at each call, so the text is the present one even if the page has built
    // its header anew.
    QString header() { return find<QLabel>(page, QStringLiteral("enabledHeader"))->text(); }
    // Opens a sheet through its field, types `text` and taps entry `name`.
    void pickThroughSheet(const char *field, const QString &text, const QString &entry)
    {
        click(find<QPushButton>(page, QString::fromLatin1(field)));
        ModalOverlay *sheet = openOverlay();
        ASSERT_NE(sheet, nullptr);
        // An empty text types nothing and leaves the list unfiltered, which is enough when the
        // entry is in reach anyway.
        QTest::keyClicks(find<QLineEdit>(sheet, QStringLiteral("sheetSearch")), text);
        // The list may follow the typing with a delay, so the entry is awaited before it is
        // clicked.
        ASSERT_TRUE(waitUntil([&] { return find<QAbstractButton>(sheet, entry) != nullptr; }));
        click(find<QAbstractButton>(sheet, entry));
        // Tapping an entry must close the sheet by itself. The next pick relies on it, as
        // openOverlay() would otherwise find the old sheet.
        ASSERT_TRUE(noOverlay());
    }

    RegionPickerPage *page = nullptr;
    // Tells when the page has finished (`done`) and with what (`value`). It is shared, so a test
    // can still read it after the page has closed.
    std::shared_ptr<PageOutcome> outcome;
};

} // namespace

// An empty selection that was saved and a page that was left are different answers: the first has
// a value, an empty list, and the second has none.
TEST_F(RegionPickerTest, SaveReturnsTheSelectionAndBackReturnsNothing)
{
    open({QStringLiteral("HK")});
    // Removed through the model, since only the result of Save is of interest here.
    page->model().removeRegion(QStringLiteral("HK"));
    click(find<QPushButton>(page, QStringLiteral("saveRegions")));
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->value.has_value());
    EXPECT_EQ(outcome->value->toStringList(), QStringList{});

    open({QStringLiteral("HK")});
    pickThroughSheet("countryField", QStringLiteral("jp"), QStringLiteral("country_JP"));
    click(find<QPushButton>(page, QStringLiteral("addRegion")));
    // The country has been added before Escape, so the missing value below shows that leaving
    // drops even a change already made.
    EXPECT_EQ(page->model().selection(), (QStringList{QStringLiteral("HK"), QStringLiteral("JP")}));
    QTest::keyClick(window.get(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    EXPECT_FALSE(outcome->value.has_value());
}

// The three refusals are checked in a fixed order: no pick, already in the list, list full. The
// test fills the list so that the last condition holds throughout, and the first two must still
// win.
TEST_F(RegionPickerTest, AddMessagesInTheirOrder)
{
    auto snacks = recordSnacks();
    QStringList twelve;
    // Eleven made-up codes and US give exactly 12, so the list is full and holds one real country
    // that can be picked again.
    for (int i = 0; i < 11; ++i)
        twelve << QStringLiteral("X%1").arg(i);
    twelve << QStringLiteral("US");
    open(twelve);
    EXPECT_EQ(header(), QStringLiteral("Enabled Regions (12/12)"));
    click(find<QPushButton>(page, QStringLiteral("addRegion")));
    // US is in the list and the list is full: both refusals apply, and the one about the duplicate
    // must come.
    pickThroughSheet("countryField", QStringLiteral("us"), QStringLiteral("country_US"));
    click(find<QPushButton>(page, QStringLiteral("addRegion")));
    pickThroughSheet("countryField", QString(), QStringLiteral("country_JP"));
    click(find<QPushButton>(page, QStringLiteral("addRegion")));
    ASSERT_TRUE(waitUntil([&] { return snacks->size() >= 1; }));
    // Messages are shown one after another, so each is ended early to let the next one come. Three
    // rounds at most keep the loop from running on when a message never appears.
    for (int i = 0; i < 3 && snacks->size() < 3; ++i) {
        const qsizetype before = snacks->size();
        root->snackBars()->expireCurrent();
        waitUntil([&] { return snacks->size() > before; }); // the list below decides
    }
    EXPECT_EQ(*snacks, (QStringList{QStringLiteral("Please select a country first"),
                                    QStringLiteral("This country is already in your list"),
                                    QStringLiteral("Up to 12 active regions allowed")}));
    // A refused country changes nothing: the list keeps its 12 entries and JP stays picked, so the
    // user can remove a region and press Add again.
    EXPECT_EQ(page->model().selection().size(), 12);
    EXPECT_EQ(page->model().pickedCountry(), QStringLiteral("JP"));
}

// A filter that still contains the picked country keeps it, one that does not clears it, and the
// country sheet then offers only what the filter lets through.
TEST_F(RegionPickerTest, RegionFilterClearsAPickOutsideItAndNarrowsTheCountries)
{
    open({});
    pickThroughSheet("countryField", QStringLiteral("japan"), QStringLiteral("country_JP"));
    EXPECT_EQ(find<QPushButton>(page, QStringLiteral("countryField"))->text(), QStringLiteral("🇯🇵 Japan"));
    pickThroughSheet("regionField", QStringLiteral("asia"), QStringLiteral("subRegion_EA"));
    // Japan belongs to the sub-region EA, so the pick survives the filter.
    EXPECT_EQ(page->model().pickedCountry(), QStringLiteral("JP"));
    pickThroughSheet("regionField", QStringLiteral("west"), QStringLiteral("subRegion_WE"));
    // Japan lies outside Western Europe. A pick that stayed would let the user add a country which
    // the sheet no longer lists.
    EXPECT_FALSE(page->model().pickedCountry().has_value());
    EXPECT_EQ(find<QPushButton>(page, QStringLiteral("regionField"))->text(), QStringLiteral("Western Europe"));

    click(find<QPushButton>(page, QStringLiteral("countryField")));
    ModalOverlay *sheet = openOverlay();
    // Both sides are checked: JP alone could also be missing from an empty sheet, and GB shows
    // that the list is filled.
    EXPECT_EQ(find<QAbstractButton>(sheet, QStringLiteral("country_JP")), nullptr);
    EXPECT_NE(find<QAbstractButton>(sheet, QStringLiteral("country_GB")), nullptr);
    QTest::keyClicks(find<QLineEdit>(sheet, QStringLiteral("sheetSearch")), QStringLiteral("zzz"));
    EXPECT_TRUE(waitUntil([&] { return find<QLabel>(sheet, QStringLiteral("noMatch")) != nullptr; }));
    sheet->dismiss();
    ASSERT_TRUE(noOverlay());
    // The entry for all regions takes the filter away completely; the model then holds no value,
    // not an empty code.
    pickThroughSheet("regionField", QString(), QStringLiteral("allRegions"));
    EXPECT_FALSE(page->model().regionFilter().has_value());
}

// Follows the ticks through single and bulk deletion. They belong to the listed regions, so a
// region that goes must take its tick along.
TEST_F(RegionPickerTest, TicksSelectAllAndBulkDelete)
{
    open({QStringLiteral("HK"), QStringLiteral("JP"), QStringLiteral("ZZ")});
    auto *all = find<QCheckBox>(page, QStringLiteral("selectAll"));
    EXPECT_FALSE(all->isChecked());
    for (const char *code : {"tick_HK", "tick_JP", "tick_ZZ"})
        click(find<QCheckBox>(page, QString::fromLatin1(code)));
    // Looked up again and not read through `all`, so the check is made on the box that the page
    // shows now.
    EXPECT_TRUE(find<QCheckBox>(page, QStringLiteral("selectAll"))->isChecked());
    EXPECT_EQ(find<QPushButton>(page, QStringLiteral("deleteChecked"))->text(), QStringLiteral("Delete (3)"));
    // Deletes a ticked row with its own button. The count falls from 3 to 2, which shows that its
    // tick is gone as well.
    click(find<QAbstractButton>(page, QStringLiteral("delete_JP")));
    EXPECT_EQ(find<QPushButton>(page, QStringLiteral("deleteChecked"))->text(), QStringLiteral("Delete (2)"));
    EXPECT_EQ(find<QLabel>(page, QStringLiteral("nodes_ZZ"))->text(), QStringLiteral("● 0"));
    // Takes HK's tick off. Of the two left only ZZ is ticked, so the bulk deletion must remove ZZ
    // and keep HK.
    click(find<QCheckBox>(page, QStringLiteral("tick_HK")));
    click(find<QPushButton>(page, QStringLiteral("deleteChecked")));
    EXPECT_EQ(page->model().selection(), QStringList{QStringLiteral("HK")});
    // With nothing ticked the button is not there at all.
    EXPECT_EQ(find<QPushButton>(page, QStringLiteral("deleteChecked")), nullptr);
    click(find<QAbstractButton>(page, QStringLiteral("delete_HK")));
    // With the last region gone there is nothing to select, so the box is disabled and the hint
    // for an empty list appears.
    EXPECT_FALSE(find<QCheckBox>(page, QStringLiteral("selectAll"))->isEnabled());
    EXPECT_NE(find<QLabel>(page, QStringLiteral("emptyTunnels")), nullptr);
    EXPECT_EQ(unnamedControls(), QStringList{});
}

// Without a catalogue nothing can be added, yet the user must be able to leave with the regions
// already chosen.
TEST_F(RegionPickerTest, EmptyCatalogueShowsOnlyTheHintAndSaveStillReturns)
{
    open({QStringLiteral("HK")}, RegionCatalogue{});
    EXPECT_NE(find<QLabel>(page, QStringLiteral("noRegions")), nullptr);
    EXPECT_EQ(find<QPushButton>(page, QStringLiteral("addRegion")), nullptr);
    click(find<QPushButton>(page, QStringLiteral("saveRegions")));
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    // HK comes back although the catalogue does not know it: saving must not drop regions the page
    // cannot look up.
    EXPECT_EQ(outcome->value->toStringList(), QStringList{QStringLiteral("HK")});
}

TEST_F(RegionPickerTest, ScreenshotsInEveryLanguage)
{
    for (const QString &lang : allLanguages()) {
        locale().setLanguageChoiceSilently(lang);
        open({QStringLiteral("HK"), QStringLiteral("US"), QStringLiteral("ZZ")});
        // One ticked row, so that the picture also holds the ticked state and the button for bulk
        // deletion.
        click(find<QCheckBox>(page, QStringLiteral("tick_US")));
        shoot(QStringLiteral("region_picker_") + lang);
        EXPECT_EQ(unnamedControls(), QStringList{});
        click(find<QPushButton>(page, QStringLiteral("regionField")));
        ASSERT_NE(openOverlay(), nullptr);
        shoot(QStringLiteral("region_picker_region_sheet_") + lang);
        EXPECT_EQ(unnamedControls(), QStringList{});
        // The sheet must be closed before the other field can be clicked, as it lies over the
        // page.
        ModalOverlay::topmost(host())->dismiss();
        ASSERT_TRUE(noOverlay());
        click(find<QPushButton>(page, QStringLiteral("countryField")));
        ASSERT_NE(openOverlay(), nullptr);
        shoot(QStringLiteral("region_picker_country_sheet_") + lang);
        ModalOverlay::topmost(host())->dismiss();
        ASSERT_TRUE(noOverlay());
        // Takes the page off the stack, so that each language starts from the first page alone
        // (depth 1) and the stack does not grow.
        nav()->pop();
        ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 1; }));
    }
    locale().setLanguageChoiceSilently(QStringLiteral("en"));
    // Wide enough to show the page's layout in a broad window, in one language only.
    window->resize(760, 760);
    open({QStringLiteral("HK")});
    shoot(QStringLiteral("region_picker_wide_en"));
}

// A country already chosen is listed dimmed, with a green "Added" badge in
// place of the add icon; its large flag stands at the leading edge.
TEST_F(RegionPickerTest, CountrySheetDimsAddedCountriesWithAGreenBadge)
{
    // JP is in the list and US is not, so one sheet shows both kinds of entry.
    open({QStringLiteral("JP")});
    click(find<QPushButton>(page, QStringLiteral("countryField")));
    ModalOverlay *sheet = openOverlay();
    ASSERT_NE(sheet, nullptr);
    auto *added = find<ActionTile>(sheet, QStringLiteral("country_JP"));
    auto *other = find<ActionTile>(sheet, QStringLiteral("country_US"));
    ASSERT_NE(added, nullptr);
    ASSERT_NE(other, nullptr);
    auto *badge = find<QLabel>(added, QStringLiteral("addedBadge"));
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->text(), QStringLiteral("Added"));
    EXPECT_EQ(badge->palette().color(QPalette::WindowText), Theme::colour(ThemeColour::Green, Surface::Dark));
    EXPECT_EQ(find<QLabel>(other, QStringLiteral("addedBadge")), nullptr);
    EXPECT_NE(find<QLabel>(other, QStringLiteral("addIcon")), nullptr);
    // Reads the colour the title is set to; what is really painted is measured separately below.
    const auto titleColour = [](ActionTile *tile) {
        return tile->findChild<QLabel *>(QStringLiteral("tileTitle"))->palette().color(QPalette::WindowText);
    };
    EXPECT_EQ(titleColour(added), Theme::homeSecondaryText());
    EXPECT_EQ(titleColour(other), Theme::homeText());
    // As drawn: the brightest ink of each title on the tile's own painting.
    const auto drawnInk = [](ActionTile *tile) {
        // An effect or a painted layer can change the drawn colour without touching the palette,
        // so the tile is painted into an image and the pixels are read.
        const QImage shot = tile->grab().toImage();
        // The title's geometry is in logical pixels and the image in device pixels. At a ratio of
        // 2, title rows 10 to 29 become image rows 20 to 59; the + 1 is needed because QRect's
        // bottom and right are the last pixels inside.
        const qreal ratio = shot.devicePixelRatio();
        const QRect title = tile->findChild<QLabel *>(QStringLiteral("tileTitle"))->geometry();
        double brightest = 0;
        for (int y = int(title.top() * ratio); y < int((title.bottom() + 1) * ratio) && y < shot.height(); ++y)
            for (int x = int(title.left() * ratio); x < int((title.right() + 1) * ratio) && x < shot.width(); ++x)
                brightest = std::max(brightest, Theme::luminance(shot.pixelColor(x, y)));
        return brightest;
    };
    // The text is lighter than its background, so the brightest pixel comes closest to the pure
    // text colour. Smoothed edges only give darker values, and the small margins allow for
    // rounding.
    EXPECT_LT(drawnInk(added), Theme::luminance(Theme::homeSecondaryText()) + 0.02);
    EXPECT_GT(drawnInk(other), Theme::luminance(Theme::homeText()) - 0.05);
    EXPECT_EQ(added->title(), QStringLiteral("Japan"));
    auto *flag = find<QLabel>(added, QStringLiteral("countryFlag"));
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->text(), QStringLiteral("🇯🇵"));
    EXPECT_GE(flag->font().pixelSize(), 28);
    // The palette does not dim a colour emoji, so the flag needs a graphics effect of its own.
    EXPECT_NE(flag->graphicsEffect(), nullptr) << "an added country's flag is dimmed too";
    sheet->dismiss();
    ASSERT_TRUE(noOverlay());
}

// The country sheet opens at 72 % of the window and its handle drags it
// between 45 % and 92 %; the region sheet opens at 68 %. A long drag down
// closes it.
TEST_F(RegionPickerTest, SheetsOpenAtTheirHeightsAndDrag)
{
    open({QStringLiteral("HK")});
    // All heights below are shares of this one, so the test does not depend on the window's size.
    // At a height of 1000 the country sheet opens at 720.
    const int windowHeight = host()->height();
    click(find<QPushButton>(page, QStringLiteral("countryField")));
    auto *sheet = qobject_cast<BottomSheet *>(openOverlay());
    ASSERT_NE(sheet, nullptr);
    EXPECT_NEAR(sheet->panel()->height(), windowHeight * 0.72, 2);
    QWidget *handle = find<QWidget>(sheet, QStringLiteral("sheetDragHandle"));
    ASSERT_NE(handle, nullptr);
    const QPoint start = handle->rect().center();
    // Presses and moves but does not release, so the height can be checked while the handle is
    // still held. Each caller must send the release itself before the next drag.
    const auto drag = [&](int dy) {
        QTest::mousePress(handle, Qt::LeftButton, {}, start);
        // Built by hand to state that the left button is held during the move: the event's own
        // button is none, as Qt expects for a move. The global position goes along because the
        // handle itself moves with the sheet.
        QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(0, dy)), handle->mapToGlobal(QPointF(start + QPoint(0, dy))),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(handle, &move);
    };
    // Upwards by a whole window height, far past the limit, so the sheet must stop at its largest
    // share.
    drag(-windowHeight);
    EXPECT_NEAR(sheet->panel()->height(), windowHeight * 0.92, 2);
    QTest::mouseRelease(handle, Qt::LeftButton, {}, start);
    EXPECT_NEAR(sheet->heightShare(), 0.92, 0.01);
    // From 0.92 down by 0.40 gives 0.52, which is still within the range, so the sheet follows
    // exactly and stays where it is let go.
    drag(int(windowHeight * 0.40));
    EXPECT_NEAR(sheet->panel()->height(), windowHeight * 0.52, 3);
    QTest::mouseRelease(handle, Qt::LeftButton, {}, start);
    EXPECT_EQ(ModalOverlay::topmost(host()), sheet) << "a drag within the range keeps it open";
    // Far below the smallest share; letting go here closes the sheet.
    drag(windowHeight);
    QTest::mouseRelease(handle, Qt::LeftButton, {}, start);
    ASSERT_TRUE(noOverlay());

    click(find<QPushButton>(page, QStringLiteral("regionField")));
    sheet = qobject_cast<BottomSheet *>(openOverlay());
    ASSERT_NE(sheet, nullptr);
    EXPECT_NEAR(sheet->panel()->height(), windowHeight * 0.68, 2);
    // Typing keeps the height: the sheet does not jump at every keystroke.
    QTest::keyClicks(find<QLineEdit>(sheet, QStringLiteral("sheetSearch")), QStringLiteral("zzz"));
    // The height must not change: time for a wrong resize to show.
    spinEventLoop(std::chrono::milliseconds(20));
    EXPECT_NEAR(sheet->panel()->height(), windowHeight * 0.68, 2);
    sheet->dismiss();
    ASSERT_TRUE(noOverlay());
}

// A language change while a sheet is open: its hint and entries follow,
// the search text stays.
TEST_F(RegionPickerTest, LanguageChangeRerendersTheOpenSheet)
{
    open({QStringLiteral("JP")});
    click(find<QPushButton>(page, QStringLiteral("countryField")));
    ModalOverlay *sheet = openOverlay();
    ASSERT_NE(sheet, nullptr);
    // The text is typed before the change, so that a search field built anew would show itself by
    // being empty.
    QTest::keyClicks(find<QLineEdit>(sheet, QStringLiteral("sheetSearch")), QStringLiteral("jp"));
    spinEventLoop(std::chrono::milliseconds(20));
    locale().setLanguageChoice(QStringLiteral("zh_CN"));
    // Found after the change was requested and used for all checks below, so the hint and the
    // typed text are read from one and the same field.
    auto *search = find<QLineEdit>(sheet, QStringLiteral("sheetSearch"));
    // trIn names its language, so the expected text does not depend on the language that happens
    // to be active.
    ASSERT_TRUE(waitUntil([&] { return search->placeholderText() == velto::trIn(QStringLiteral("zh_CN"), "rp_search_hint"); }));
    ASSERT_EQ(ModalOverlay::topmost(host()), sheet);
    EXPECT_EQ(search->text(), QStringLiteral("jp"));
    EXPECT_EQ(search->placeholderText(), velto::trIn(QStringLiteral("zh_CN"), "rp_search_hint"));
    // Entries may be built anew for the new language, so the tile is looked up now; it also shows
    // that the search still matches.
    auto *jp = find<ActionTile>(sheet, QStringLiteral("country_JP"));
    ASSERT_NE(jp, nullptr);
    EXPECT_EQ(jp->title(), countryDisplayName(QStringLiteral("JP"), QStringLiteral("Japan")));
    EXPECT_EQ(find<QLabel>(jp, QStringLiteral("addedBadge"))->text(), velto::trIn(QStringLiteral("zh_CN"), "rp_added_badge"));
    // The page beneath the sheet must follow too: one region of at most 12.
    EXPECT_EQ(find<QLabel>(page, QStringLiteral("enabledHeader"))->text(),
              velto::trIn(QStringLiteral("zh_CN"), "enabled_regions_hdr", {{QStringLiteral("n"), QStringLiteral("1")},
                                                                           {QStringLiteral("max"), QStringLiteral("12")}}));
    sheet->dismiss();
    ASSERT_TRUE(noOverlay());
}

// The built-in catalogue's continents read in the interface's language in
// the region sheet, North America (code "NA") among them.
TEST_F(RegionPickerTest, TheRegionSheetNamesEveryContinentInTheInterfaceLanguage)
{
    const struct {
        const char *lang;
        const char *northAmerica;
    } cases[] = {{"en", "North America"}, {"ja", "北アメリカ"}, {"zh_CN", "北美洲"}, {"zh_TW", "北美洲"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lang);
        locale().setLanguageChoiceSilently(QString::fromLatin1(c.lang));
        // The second argument is the catalogue's own Chinese name. The continent's code must
        // decide, so that name may come back only where the language really uses it.
        EXPECT_EQ(RegionPickerModel::localizeContinent(QStringLiteral("NA"), QStringLiteral("北美洲")),
                  QString::fromUtf8(c.northAmerica));
        open({QStringLiteral("HK")});
        click(find<QPushButton>(page, QStringLiteral("regionField")));
        ModalOverlay *sheet = openOverlay();
        ASSERT_NE(sheet, nullptr);
        QStringList texts;
        // Gathers every text in the sheet, so the test needs no knowledge of which label carries
        // the continent.
        for (auto *label : sheet->findChildren<QLabel *>())
            texts << label->text();
        const QString all = texts.join(QLatin1Char('\n'));
        EXPECT_TRUE(all.contains(QString::fromUtf8(c.northAmerica))) << all.toStdString();
        // In English and Japanese the catalogue's Chinese name must not appear anywhere, not even
        // beside the translated one.
        if (QString::fromLatin1(c.lang).startsWith(QLatin1String("zh")) == false) {
            EXPECT_FALSE(all.contains(QStringLiteral("北美洲"))) << all.toStdString();
        }
        sheet->dismiss();
        ASSERT_TRUE(noOverlay());
        nav()->pop();
        ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 1; }));
    }
    // Leaves the language at English after the last round, which was Chinese.
    locale().setLanguageChoiceSilently(QStringLiteral("en"));
}
