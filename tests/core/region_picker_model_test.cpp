/*
 * Exercises the region picker's model without a user interface: the list of selected country
 * codes, the one picked country, the region filter, the ticks, and the rows and search results
 * made from them. Each case builds a new model from the same small catalogue, so picks, filters
 * and ticks do not leak between cases. Names depend on the language in use, so the fixture starts
 * in English and the tests that need another language set it before they ask for names.
 */
#include "app/core/locale_controller.h"
#include "app/core/region_picker_model.h"
#include "support/test_locale.h"

#include <gtest/gtest.h>

using namespace velto;
using Kind = RegionPickerModel::RegionSheetEntry::Kind;
using Add = RegionPickerModel::AddOutcome;

namespace {

// Without nodes the country has a count but no latency to show, as with HK below.
CountryEntry country(const char *code, const char *name, int count, std::vector<DisplayNode> nodes = {})
{
    return newCountryEntry(QString::fromUtf8(code), QString::fromUtf8(name), QStringLiteral("🏳"), count,
                           std::move(nodes));
}

// Catalogue names in Chinese, so the English tables are what an English search
// matches.
RegionCatalogue catalogue()
{
    // The last continent covers the gaps: XX and NEW have no name here, ZZZ has a name but no
    // countries, and AQ has neither a name nor any nodes. JP alone has display nodes, which the
    // subtitle test relies on.
    return {
        Continent{"AS", "亚洲区",
                  {SubRegion{"EA", "东亚区", {country("JP", "日本", 5, {{42}, {80}}), country("HK", "香港", 9)}},
                   SubRegion{"WA", "西亚区", {country("AE", "阿联酋", 1)}}}},
        Continent{"AME", "美洲区",
                  {SubRegion{"NA", "北美区", {country("US", "美国", 3), country("CA", "加拿大", 3)}},
                   SubRegion{"SAM", "南美区", {country("BR", "巴西", 0)}}}},
        Continent{"EU", "欧洲区",
                  {SubRegion{"WE", "西欧区", {country("GB", "英国", 7), country("RU", "俄罗斯", 2)}},
                   SubRegion{"EE", "东欧区", {country("UA", "乌克兰", 1)}}}},
        Continent{"AF", "非洲区", {SubRegion{"WAF", "西非区", {country("NG", "尼日利亚", 0)}}}},
        Continent{"XX", "", {SubRegion{"NEW", "", {country("AQ", "", 0)}}, SubRegion{"ZZZ", "Zed", {}}}},
    };
}

// Keeps the order of the results, so comparing the lists checks the sorting too.
QStringList codesOf(const QList<RegionPickerModel::CountryRef> &refs)
{
    QStringList out;
    for (const auto &r : refs)
        out << r.country.countryCode;
    return out;
}

QStringList titlesOf(const QList<RegionPickerModel::RegionSheetEntry> &entries)
{
    QStringList out;
    for (const auto &e : entries)
        out << e.title;
    return out;
}

class RegionPickerModelTest : public ::testing::Test {
protected:
    velto::testing::TestLocale locale{QStringLiteral("en")};
};

// Exactly as many codes as the selection may hold. US is among them for the duplicate case, and it
// comes last, so taking the first eleven leaves it out.
QStringList twelve()
{
    return {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9", "B1", "B2", "US"};
}

} // namespace

// The rules are tried in this order: is anything picked, is it listed already, is there room. With
// twelve entries US is reported as already added and JP as over the limit. From eleven JP still
// fits and makes twelve, while a start list of thirteen is refused more but not cut down.
TEST_F(RegionPickerModelTest, AddRulesInTheirOrder)
{
    struct Case {
        const char *what;
        QStringList start;
        // No value means that pickCountry is not called at all; an empty string is picked, yet
        // counts as nothing picked.
        std::optional<QString> picked;
        Add outcome;
        qsizetype sizeAfter;
        bool pickKept;
    };
    const Case cases[] = {
        {"nothing picked", {}, std::nullopt, Add::NothingPicked, 0, false},
        {"empty pick", {}, QString(), Add::NothingPicked, 0, true},
        {"new code", {"HK"}, "JP", Add::Added, 2, false},
        {"already listed", {"HK", "JP"}, "JP", Add::AlreadyAdded, 2, true},
        {"list full", twelve(), "JP", Add::LimitReached, 12, true},
        {"duplicate tested before the limit", twelve(), "US", Add::AlreadyAdded, 12, true},
        {"more than twelve at start", twelve() + QStringList{"C1"}, "JP", Add::LimitReached, 13, true},
        {"eleven", twelve().mid(0, 11), "JP", Add::Added, 12, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RegionPickerModel model(catalogue(), c.start);
        if (c.picked)
            model.pickCountry(*c.picked);
        EXPECT_EQ(model.addPickedCountry(), c.outcome);
        EXPECT_EQ(model.selection().size(), c.sizeAfter);
        // The pick is cleared by a successful add and stays after a refusal.
        EXPECT_EQ(model.pickedCountry().has_value(), c.pickKept);
        if (c.outcome == Add::Added) {
            EXPECT_EQ(model.selection().last(), *c.picked) << "appended at the end";
        }
    }
}

TEST_F(RegionPickerModelTest, FilterChoiceClearsAPickOutsideIt)
{
    struct Case {
        const char *picked;
        const char *filter;
        bool kept;
    };
    // JP lies in EA, so choosing NA drops it, while EA and the value for all regions keep it.
    const Case cases[] = {
        {"JP", "NA", false},
        {"JP", "EA", true},
        {"JP", "__ALL__", true},
        {"ZZ", "NA", true}, // not in the catalogue: stays picked
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.picked) + " " + c.filter);
        RegionPickerModel model(catalogue(), {});
        model.pickCountry(QString::fromUtf8(c.picked));
        model.applyRegionFilter(QString::fromUtf8(c.filter));
        EXPECT_EQ(model.pickedCountry().has_value(), c.kept);
    }
    RegionPickerModel model(catalogue(), {});
    model.applyRegionFilter(QStringLiteral("WE"));
    EXPECT_EQ(model.regionFieldText(), QStringLiteral("Western Europe"));
    model.applyRegionFilter(RegionPickerModel::kAllRegions);
    // The value for all regions is not stored as a filter; it empties the filter.
    EXPECT_FALSE(model.regionFilter().has_value());
    EXPECT_EQ(model.regionFieldText(), QStringLiteral("All Regions"));
}

TEST_F(RegionPickerModelTest, CountrySearchByCodeEnglishAndLocalisedNames)
{
    // A null filter leaves the model unfiltered. The expected codes are in display order.
    struct Case {
        const char *language;
        const char *filter;
        const char *query;
        QStringList codes;
    };
    // Higher counts come first and equal counts go by code: HK 9, GB 7, JP 5, then CA before US
    // with 3 each. Spaces around the query and its letter case do not matter. Filter and query
    // both have to match, so "japan" under NA finds nothing.
    const Case cases[] = {
        // "us": US by code, RU by its English name (Russia), AU-free; order by nodes then code.
        {"en", nullptr, "us", {"US", "RU"}},
        {"en", nullptr, " US ", {"US", "RU"}},
        {"en", nullptr, "", {"HK", "GB", "JP", "CA", "US", "RU", "AE", "UA", "AQ", "BR", "NG"}},
        {"en", "NA", "", {"CA", "US"}},
        {"en", "NA", "japan", {}},
        {"en", nullptr, "japan", {"JP"}},
        // The catalogue's own name and the sub-region's localised name.
        {"en", nullptr, "日本", {"JP"}},
        {"en", nullptr, "east asia", {"HK", "JP"}},
        {"en", nullptr, "southeast", {}},
        // Localised in the language in use.
        {"ja", nullptr, "アメリカ", {"CA", "US", "BR"}},
        {"zh_TW", nullptr, "美國", {"US"}},
        // A sub-region missing from the name table is found by its catalogue name or code.
        {"en", nullptr, "new", {"AQ"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.language) + " '" + c.query + "'");
        // The language has to be set before the search, which matches names in the language in
        // use.
        locale().setLanguageChoiceSilently(QString::fromUtf8(c.language));
        RegionPickerModel model(catalogue(), {});
        if (c.filter)
            model.applyRegionFilter(QString::fromUtf8(c.filter));
        EXPECT_EQ(codesOf(model.filterCountries(QString::fromUtf8(c.query))), c.codes);
    }
}

TEST_F(RegionPickerModelTest, RegionSheetListsContinentTitlesOverTheirMatchingSubRegions)
{
    struct Case {
        const char *query;
        QStringList titles;
    };
    // "All Regions" appears for the empty query alone, and a continent title appears only with
    // sub-regions under it. "West" matches no continent, so it brings just the sub-regions with
    // that word; "sam" finds South America by its code SAM.
    const Case cases[] = {
        {"",
         {"All Regions", "--- Asia ---", "East Asia", "West Asia", "--- Americas ---", "North America",
          "South America", "--- Europe ---", "Western Europe", "Eastern Europe", "--- Africa ---", "West Africa",
          "--- XX ---", "NEW", "Zed"}},
        // The continent matches: all its sub-regions.
        {"europe", {"--- Europe ---", "Western Europe", "Eastern Europe"}},
        {"West", {"--- Asia ---", "West Asia", "--- Europe ---", "Western Europe", "--- Africa ---", "West Africa"}},
        {"sam", {"--- Americas ---", "South America"}},
        {"zed", {"--- XX ---", "Zed"}},
        {"nowhere", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        RegionPickerModel model(catalogue(), {});
        EXPECT_EQ(titlesOf(model.regionSheetEntries(QString::fromUtf8(c.query))), c.titles);
    }

    RegionPickerModel model(catalogue(), {});
    // With no query the positions are fixed: 0 is all regions, 1 the title for Asia, and 2 its
    // first sub-region, EA.
    auto entries = model.regionSheetEntries({});
    EXPECT_EQ(entries[0].kind, Kind::AllRegions);
    EXPECT_TRUE(entries[0].selected);
    EXPECT_EQ(entries[1].kind, Kind::ContinentTitle);
    EXPECT_EQ(entries[2].code, "EA");
    // Counts the countries JP and HK, not their 14 nodes.
    EXPECT_EQ(entries[2].countryCount, 2);
    model.applyRegionFilter(QStringLiteral("EA"));
    // Asks for the entries again, because the earlier list was made before the filter changed.
    entries = model.regionSheetEntries({});
    EXPECT_FALSE(entries[0].selected);
    EXPECT_TRUE(entries[2].selected);
}

// The name table comes first, so "ea" gives East Asia in spite of the fallback "x", and whatever
// its letter case. NEW is not in the table and takes the fallback, or its own code if that is
// empty.
TEST_F(RegionPickerModelTest, LocalisedNamesFallBackToTheCatalogueThenTheCode)
{
    struct Case {
        const char *language;
        const char *code;
        const char *fallback;
        const char *expected;
    };
    const Case cases[] = {
        {"en", "ea", "x", "East Asia"},      {"zh_CN", "CRB", "", "加勒比海地区"},
        {"zh_TW", "POLY", "", "玻里尼西亞"}, {"ja", "ANZ", "", "オーストラリア・NZ"},
        {"en", "NEW", "Newland", "Newland"}, {"en", "NEW", "", "NEW"},
    };
    for (const Case &c : cases) {
        locale().setLanguageChoiceSilently(QString::fromUtf8(c.language));
        EXPECT_EQ(RegionPickerModel::localizeSubRegion(QString::fromUtf8(c.code), QString::fromUtf8(c.fallback)),
                  QString::fromUtf8(c.expected));
    }
    locale().setLanguageChoiceSilently(QStringLiteral("ja"));
    EXPECT_EQ(RegionPickerModel::localizeContinent(QStringLiteral("AME"), {}), QStringLiteral("アメリカ"));
    EXPECT_EQ(RegionPickerModel::localizeContinent(QStringLiteral("XX"), QStringLiteral("Elsewhere")),
              QStringLiteral("Elsewhere"));
}

TEST_F(RegionPickerModelTest, TicksStayASubsetOfTheSelection)
{
    // ZZ is not in the catalogue, yet it can be selected and ticked like the others.
    RegionPickerModel model(catalogue(), {"HK", "JP", "US", "ZZ"});
    EXPECT_FALSE(model.allTicked());
    for (const QString &code : model.selection())
        model.setTicked(code, true);
    EXPECT_TRUE(model.allTicked());
    // Removing a region takes its tick along: four ticks become three, which is again the whole
    // selection.
    model.removeRegion(QStringLiteral("JP"));
    EXPECT_EQ(model.tickedCodes().size(), 3);
    EXPECT_TRUE(model.allTicked());
    model.setTicked(QStringLiteral("HK"), false);
    EXPECT_FALSE(model.allTicked());
    // A tick for a code outside the selection is ignored.
    model.setTicked(QStringLiteral("NOT_LISTED"), true);
    EXPECT_FALSE(model.tickedCodes().contains(QStringLiteral("NOT_LISTED")));
    // HK was unticked above, so it is the one that stays. The ticks are gone afterwards, and a
    // second call deletes nothing.
    model.deleteCheckedRegions();
    EXPECT_EQ(model.selection(), QStringList{"HK"});
    EXPECT_TRUE(model.tickedCodes().isEmpty());
    model.deleteCheckedRegions();
    EXPECT_EQ(model.selection(), QStringList{"HK"});

    model.setAllTicked(true);
    EXPECT_TRUE(model.allTicked());
    model.setAllTicked(false);
    EXPECT_TRUE(model.tickedCodes().isEmpty());

    RegionPickerModel empty(catalogue(), {});
    empty.setAllTicked(true);
    // An empty selection does not count as all ticked, even after asking for all.
    EXPECT_FALSE(empty.allTicked());
}

// FR is missing from the catalogue, so its region, flag and count are stand-by values, but its
// name still comes out as France.
TEST_F(RegionPickerModelTest, RowsOfUnknownCodesShowDashesTheGlobeAndNoNodes)
{
    RegionPickerModel model(catalogue(), {"JP", "FR"});
    const auto rows = model.rows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].regionText, "East Asia");
    EXPECT_EQ(rows[0].countryText, "Japan");
    // This is the country's available count, not the number of its display nodes, of which JP has
    // two.
    EXPECT_EQ(rows[0].nodes, 5);
    EXPECT_EQ(rows[1].regionText, "--");
    EXPECT_EQ(rows[1].flag, QStringLiteral("🌐"));
    EXPECT_EQ(rows[1].countryText, "France");
    EXPECT_EQ(rows[1].nodes, 0);

    const auto *jp = model.countryRef(QStringLiteral("JP"));
    // Stops the test before the pointer is dereferenced below.
    ASSERT_NE(jp, nullptr);
    // The parts are sub-region, available count and latency. JP has nodes with 42 and 80 and shows
    // 42ms; HK has none and shows dashes.
    EXPECT_EQ(RegionPickerModel::countrySubtitle(*jp), QStringLiteral("East Asia · 5 · 42ms"));
    EXPECT_EQ(RegionPickerModel::countrySubtitle(*model.countryRef(QStringLiteral("HK"))),
              QStringLiteral("East Asia · 9 · --"));
}
