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

class RegionPickerTest : public ScreenTest {
protected:
    RegionPickerPage *open(QStringList regions, RegionCatalogue catalogue = builtinRegionCatalogue())
    {
        page = new RegionPickerPage(std::move(catalogue), std::move(regions), 12);
        outcome = push(page);
        return page;
    }
    QString header() { return find<QLabel>(page, QStringLiteral("enabledHeader"))->text(); }
    // Opens a sheet through its field, types `text` and taps entry `name`.
    void pickThroughSheet(const char *field, const QString &text, const QString &entry)
    {
        click(find<QPushButton>(page, QString::fromLatin1(field)));
        ModalOverlay *sheet = openOverlay();
        ASSERT_NE(sheet, nullptr);
        QTest::keyClicks(find<QLineEdit>(sheet, QStringLiteral("sheetSearch")), text);
        spinEventLoop(std::chrono::milliseconds(20));
        click(find<QAbstractButton>(sheet, entry));
        ASSERT_TRUE(noOverlay());
        spinEventLoop(std::chrono::milliseconds(20));
    }

    RegionPickerPage *page = nullptr;
    std::shared_ptr<PageOutcome> outcome;
};

} // namespace

TEST_F(RegionPickerTest, SaveReturnsTheSelectionAndBackReturnsNothing)
{
    open({QStringLiteral("HK")});
    page->model().removeRegion(QStringLiteral("HK"));
    click(find<QPushButton>(page, QStringLiteral("saveRegions")));
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->value.has_value());
    EXPECT_EQ(outcome->value->toStringList(), QStringList{});

    open({QStringLiteral("HK")});
    pickThroughSheet("countryField", QStringLiteral("jp"), QStringLiteral("country_JP"));
    click(find<QPushButton>(page, QStringLiteral("addRegion")));
    EXPECT_EQ(page->model().selection(), (QStringList{QStringLiteral("HK"), QStringLiteral("JP")}));
    QTest::keyClick(window.get(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    EXPECT_FALSE(outcome->value.has_value());
}

TEST_F(RegionPickerTest, AddMessagesInTheirOrder)
{
    auto snacks = recordSnacks();
    QStringList twelve;
    for (int i = 0; i < 11; ++i)
        twelve << QStringLiteral("X%1").arg(i);
    twelve << QStringLiteral("US");
    open(twelve);
    EXPECT_EQ(header(), QStringLiteral("Enabled Regions (12/12)"));
    click(find<QPushButton>(page, QStringLiteral("addRegion")));
    pickThroughSheet("countryField", QStringLiteral("us"), QStringLiteral("country_US"));
    click(find<QPushButton>(page, QStringLiteral("addRegion")));
    pickThroughSheet("countryField", QString(), QStringLiteral("country_JP"));
    click(find<QPushButton>(page, QStringLiteral("addRegion")));
    ASSERT_TRUE(waitUntil([&] { return snacks->size() >= 1; }));
    for (int i = 0; i < 3 && snacks->size() < 3; ++i) {
        root->snackBars()->expireCurrent();
        spinEventLoop(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(*snacks, (QStringList{QStringLiteral("Please select a country first"),
                                    QStringLiteral("This country is already in your list"),
                                    QStringLiteral("Up to 12 active regions allowed")}));
    EXPECT_EQ(page->model().selection().size(), 12);
    EXPECT_EQ(page->model().pickedCountry(), QStringLiteral("JP"));
}

TEST_F(RegionPickerTest, RegionFilterClearsAPickOutsideItAndNarrowsTheCountries)
{
    open({});
    pickThroughSheet("countryField", QStringLiteral("japan"), QStringLiteral("country_JP"));
    EXPECT_EQ(find<QPushButton>(page, QStringLiteral("countryField"))->text(), QStringLiteral("🇯🇵 Japan"));
    pickThroughSheet("regionField", QStringLiteral("asia"), QStringLiteral("subRegion_EA"));
    EXPECT_EQ(page->model().pickedCountry(), QStringLiteral("JP"));
    pickThroughSheet("regionField", QStringLiteral("west"), QStringLiteral("subRegion_WE"));
    EXPECT_FALSE(page->model().pickedCountry().has_value());
    EXPECT_EQ(find<QPushButton>(page, QStringLiteral("regionField"))->text(), QStringLiteral("Western Europe"));

    click(find<QPushButton>(page, QStringLiteral("countryField")));
    ModalOverlay *sheet = openOverlay();
    EXPECT_EQ(find<QAbstractButton>(sheet, QStringLiteral("country_JP")), nullptr);
    EXPECT_NE(find<QAbstractButton>(sheet, QStringLiteral("country_GB")), nullptr);
    QTest::keyClicks(find<QLineEdit>(sheet, QStringLiteral("sheetSearch")), QStringLiteral("zzz"));
    spinEventLoop(std::chrono::milliseconds(20));
    EXPECT_NE(find<QLabel>(sheet, QStringLiteral("noMatch")), nullptr);
    sheet->dismiss();
    ASSERT_TRUE(noOverlay());
    pickThroughSheet("regionField", QString(), QStringLiteral("allRegions"));
    EXPECT_FALSE(page->model().regionFilter().has_value());
}

TEST_F(RegionPickerTest, TicksSelectAllAndBulkDelete)
{
    open({QStringLiteral("HK"), QStringLiteral("JP"), QStringLiteral("ZZ")});
    auto *all = find<QCheckBox>(page, QStringLiteral("selectAll"));
    EXPECT_FALSE(all->isChecked());
    for (const char *code : {"tick_HK", "tick_JP", "tick_ZZ"})
        click(find<QCheckBox>(page, QString::fromLatin1(code)));
    EXPECT_TRUE(find<QCheckBox>(page, QStringLiteral("selectAll"))->isChecked());
    EXPECT_EQ(find<QPushButton>(page, QStringLiteral("deleteChecked"))->text(), QStringLiteral("Delete (3)"));
    click(find<QAbstractButton>(page, QStringLiteral("delete_JP")));
    EXPECT_EQ(find<QPushButton>(page, QStringLiteral("deleteChecked"))->text(), QStringLiteral("Delete (2)"));
    EXPECT_EQ(find<QLabel>(page, QStringLiteral("nodes_ZZ"))->text(), QStringLiteral("● 0"));
    click(find<QCheckBox>(page, QStringLiteral("tick_HK")));
    click(find<QPushButton>(page, QStringLiteral("deleteChecked")));
    EXPECT_EQ(page->model().selection(), QStringList{QStringLiteral("HK")});
    EXPECT_EQ(find<QPushButton>(page, QStringLiteral("deleteChecked")), nullptr);
    click(find<QAbstractButton>(page, QStringLiteral("delete_HK")));
    EXPECT_FALSE(find<QCheckBox>(page, QStringLiteral("selectAll"))->isEnabled());
    EXPECT_NE(find<QLabel>(page, QStringLiteral("emptyTunnels")), nullptr);
    EXPECT_EQ(unnamedControls(), QStringList{});
}

TEST_F(RegionPickerTest, EmptyCatalogueShowsOnlyTheHintAndSaveStillReturns)
{
    open({QStringLiteral("HK")}, RegionCatalogue{});
    EXPECT_NE(find<QLabel>(page, QStringLiteral("noRegions")), nullptr);
    EXPECT_EQ(find<QPushButton>(page, QStringLiteral("addRegion")), nullptr);
    click(find<QPushButton>(page, QStringLiteral("saveRegions")));
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    EXPECT_EQ(outcome->value->toStringList(), QStringList{QStringLiteral("HK")});
}

TEST_F(RegionPickerTest, ScreenshotsInEveryLanguage)
{
    for (const QString &lang : allLanguages()) {
        LocaleController::instance().setLanguageChoiceSilently(lang);
        open({QStringLiteral("HK"), QStringLiteral("US"), QStringLiteral("ZZ")});
        click(find<QCheckBox>(page, QStringLiteral("tick_US")));
        shoot(QStringLiteral("region_picker_") + lang);
        EXPECT_EQ(unnamedControls(), QStringList{});
        click(find<QPushButton>(page, QStringLiteral("regionField")));
        ASSERT_NE(openOverlay(), nullptr);
        shoot(QStringLiteral("region_picker_region_sheet_") + lang);
        EXPECT_EQ(unnamedControls(), QStringList{});
        ModalOverlay::topmost(host())->dismiss();
        ASSERT_TRUE(noOverlay());
        click(find<QPushButton>(page, QStringLiteral("countryField")));
        ASSERT_NE(openOverlay(), nullptr);
        shoot(QStringLiteral("region_picker_country_sheet_") + lang);
        ModalOverlay::topmost(host())->dismiss();
        ASSERT_TRUE(noOverlay());
        nav()->pop();
        spinEventLoop(std::chrono::milliseconds(20));
    }
    window->resize(760, 760);
    open({QStringLiteral("HK")});
    shoot(QStringLiteral("region_picker_wide_en"));
}
