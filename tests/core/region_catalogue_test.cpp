/*
 * Checks the conversion of the nested region JSON into a catalogue and the choice between the
 * cached catalogue and the built-in one. Conversion is strict and throws VeltoError on a value of
 * the wrong kind, while loading from the cache turns such failures into the built-in catalogue.
 */
#include "app/core/region_catalogue.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

using namespace velto;

namespace {
// The count stands without quotes, so a case can put in a bare number or a quoted string. The text
// is not valid JSON until oneCountry has replaced the mark.
const char *kOneCountry = R"([{"continent_code":"AS","continent_name":"Asia","sub_regions":[
  {"sub_region_code":"EA","sub_region_name":"East Asia","countries":[
    {"country_code":"JP","country_name":"Japan","available_count":%COUNT%,
     "display_nodes":[{"id":1,"tag":"JP-1","server_ip":"1.2.3.4"},{"latency_ms":42}]}]}]}])";

std::string oneCountry(const std::string &count)
{
    std::string s = kOneCountry;
    // The mark %COUNT% is 7 characters long.
    s.replace(s.find("%COUNT%"), 7, count);
    return s;
}
} // namespace

TEST(RegionCatalogue, ConvertsNestedRecordsWithDefaults)
{
    const RegionCatalogue c = regionCatalogueFromJson(Json::parse(oneCountry("3")));
    ASSERT_EQ(c.size(), 1u);
    const CountryEntry &jp = c[0].subRegions.at(0).countries.at(0);
    EXPECT_EQ(jp.countryCode, "JP");
    EXPECT_EQ(jp.flagEmoji, "🌐");
    EXPECT_EQ(jp.availableCount, 3);
    ASSERT_EQ(jp.displayNodes.size(), 2u);
    // The first node has no latency_ms and gets 999; the second keeps its own 42.
    EXPECT_EQ(jp.displayNodes[0].latencyMs, 999);
    EXPECT_EQ(jp.displayNodes[1].latencyMs, 42);
}

// One wrong value at any of these depths throws, so no partial catalogue comes back. Numbers are
// not converted either: a count of "3" and a latency of 1.5 both fail.
TEST(RegionCatalogue, WrongKindsFailTheWholeCatalogue)
{
    const char *bad[] = {
        R"([{"continent_code":5}])",
        R"([{"sub_regions":{}}])",
        R"([{"sub_regions":[1]}])",
        R"([{"sub_regions":[{"countries":[{"available_count":"3"}]}]}])",
        R"([{"sub_regions":[{"countries":[{"display_nodes":[{"id":"x"}]}]}]}])",
        R"([{"sub_regions":[{"countries":[{"display_nodes":[{"latency_ms":1.5}]}]}]}])",
        R"({"continent_code":"AS"})",
    };
    for (const char *json : bad)
        EXPECT_THROW(regionCatalogueFromJson(Json::parse(json)), VeltoError) << json;
}

TEST(RegionCatalogue, CachedCatalogueOrBuiltIn)
{
    velto::testing::TempPreferences prefs;
    auto &store = PreferenceStore::instance();
    const RegionCatalogue builtin = builtinRegionCatalogue();
    ASSERT_EQ(builtin.size(), 3u);
    EXPECT_EQ(builtin[0].subRegions[0].countries.size(), 5u);
    EXPECT_EQ(builtin[2].subRegions[0].countries[0].countryName, "英国");

    struct Case { const char *name; std::optional<std::string> cached; bool expectBuiltin; };
    const Case cases[] = {
        {"absent", std::nullopt, true},
        {"empty text", std::string(), true},
        {"empty list", std::string("[]"), true},
        {"not json", std::string("[{"), true},
        {"count as text", oneCountry("\"3\""), true},
        {"valid", oneCountry("3"), false},
    };
    for (const auto &c : cases) {
        // Writes or removes the key in every case, so no case sees the value of the one before.
        if (c.cached)
            store.setString(kCachedRegionsKey, QString::fromStdString(*c.cached));
        else
            store.remove(kCachedRegionsKey);
        const RegionCatalogue loaded = loadCachedRegions();
        // The valid text holds a single continent and the built-in catalogue three, so the two
        // cannot be equal by accident.
        EXPECT_EQ(loaded == builtin, c.expectBuiltin) << c.name;
        EXPECT_FALSE(loaded.empty()) << c.name;
    }
    // A stored value of another type is ignored too.
    store.setInt(kCachedRegionsKey, 5);
    EXPECT_EQ(loadCachedRegions(), builtin);
}
