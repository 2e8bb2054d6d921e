/*
 * Turns JSON into a tree of continents, sub-regions and countries, and supplies a built-in tree
 * when there is no usable cached text. Conversion runs top down: a level checks that it was given
 * an object, reads its own members, then hands its child list to the next converter through
 * listMember. The member readers take a missing or null member as the default but throw on a wrong
 * kind, and no converter catches, so one bad value deep down rejects the whole list.
 * loadCachedRegions catches that failure and falls back to the built-in tree.
 */
#include "app/core/region_catalogue.h"

#include "app/platform/log.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"

#include <limits>

namespace velto {

const QString kCachedRegionsKey = QStringLiteral("velto_cached_regions_json");

namespace {

void requireObject(const Json &value, const char *what)
{
    if (!value.is_object())
        throw VeltoError(QStringLiteral("region catalogue: %1 is not an object").arg(QString::fromUtf8(what)));
}

// Null counts as absent here, which is why the typed readers give their fallback for a null member
// instead of throwing.
const Json *member(const Json &object, const char *key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

QString textMember(const Json &object, const char *key, const QString &fallback)
{
    const Json *v = member(object, key);
    if (!v)
        return fallback;
    if (!v->is_string())
        throw VeltoError(QStringLiteral("region catalogue: %1 is not a text").arg(QString::fromUtf8(key)));
    return qstr(v->get<std::string>());
}

int intMember(const Json &object, const char *key, int fallback)
{
    const Json *v = member(object, key);
    if (!v)
        return fallback;
    if (!v->is_number_integer())
        throw VeltoError(QStringLiteral("region catalogue: %1 is not an integer").arg(QString::fromUtf8(key)));
    const auto n = v->get<long long>();
    // The value is read as long long and range-checked before the cast, since narrowing it
    // directly could turn 4294967297 into 1.
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
        throw VeltoError(QStringLiteral("region catalogue: %1 is out of range").arg(QString::fromUtf8(key)));
    return int(n);
}

// An absent list gives an empty vector, while a present value of another kind throws. Exceptions
// from convert pass through, so the caller never gets a partly filled list.
template<typename T, typename F>
std::vector<T> listMember(const Json &object, const char *key, F convert)
{
    std::vector<T> out;
    const Json *v = member(object, key);
    if (!v)
        return out;
    if (!v->is_array())
        throw VeltoError(QStringLiteral("region catalogue: %1 is not a list").arg(QString::fromUtf8(key)));
    out.reserve(v->size());
    // A null item, unlike a null member, is not skipped: it goes to convert, where requireObject
    // throws.
    for (const auto &item : *v)
        out.push_back(convert(item));
    return out;
}

} // namespace

DisplayNode displayNodeFromJson(const Json &object)
{
    requireObject(object, "display node");
    // id, tag and server_ip are checked for their kind but not kept.
    intMember(object, "id", 0);
    textMember(object, "tag", {});
    textMember(object, "server_ip", {});
    // Without a latency the node gets 999, the same default as the struct's own initialiser.
    return DisplayNode{intMember(object, "latency_ms", 999)};
}

CountryEntry countryEntryFromJson(const Json &object)
{
    requireObject(object, "country");
    // Missing members are accepted: a country without a code keeps an empty one and no error is
    // raised. Only the kinds and the integer range are checked.
    CountryEntry c;
    c.countryCode = textMember(object, "country_code", {});
    c.countryName = textMember(object, "country_name", {});
    c.flagEmoji = textMember(object, "flag_emoji", QStringLiteral("🌐"));
    c.availableCount = intMember(object, "available_count", 0);
    c.displayNodes = listMember<DisplayNode>(object, "display_nodes", displayNodeFromJson);
    return c;
}

SubRegion subRegionFromJson(const Json &object)
{
    requireObject(object, "sub-region");
    SubRegion s;
    s.subRegionCode = textMember(object, "sub_region_code", {});
    s.subRegionName = textMember(object, "sub_region_name", {});
    s.countries = listMember<CountryEntry>(object, "countries", countryEntryFromJson);
    return s;
}

Continent continentFromJson(const Json &object)
{
    requireObject(object, "continent");
    Continent c;
    c.continentCode = textMember(object, "continent_code", {});
    c.continentName = textMember(object, "continent_name", {});
    c.subRegions = listMember<SubRegion>(object, "sub_regions", subRegionFromJson);
    return c;
}

RegionCatalogue regionCatalogueFromJson(const Json &list)
{
    // This is the one level whose input must be a list; null is refused too, since no member
    // lookup stands in front to turn it into a default.
    if (!list.is_array())
        throw VeltoError(QStringLiteral("region catalogue is not a list"));
    RegionCatalogue out;
    out.reserve(list.size());
    for (const auto &item : list)
        out.push_back(continentFromJson(item));
    return out;
}

CountryEntry newCountryEntry(const QString &code, const QString &name, const QString &flag, int count,
                             std::vector<DisplayNode> displayNodes)
{
    return CountryEntry{code, name, flag, count, std::move(displayNodes)};
}

RegionCatalogue builtinRegionCatalogue()
{
    // The built-in countries get a count of 1 and no display nodes, so the picker's subtitle shows
    // "--" for their latency.
    auto country = [](const char *code, const char *name, const char *flag) {
        return newCountryEntry(QString::fromUtf8(code), QString::fromUtf8(name), QString::fromUtf8(flag), 1);
    };
    return {
        Continent{QStringLiteral("AS"), QStringLiteral("亚洲"),
                  {SubRegion{QStringLiteral("EA"), QStringLiteral("东亚与东南亚"),
                             {country("HK", "中国香港", "🇭🇰"), country("JP", "日本", "🇯🇵"),
                              country("SG", "新加坡", "🇸🇬"), country("TW", "中国台湾", "🇹🇼"),
                              country("KR", "韩国", "🇰🇷")}}}},
        Continent{QStringLiteral("NA"), QStringLiteral("北美洲"),
                  {SubRegion{QStringLiteral("NA"), QStringLiteral("北美地区"),
                             {country("US", "美国", "🇺🇸"), country("CA", "加拿大", "🇨🇦")}}}},
        Continent{QStringLiteral("EU"), QStringLiteral("欧洲"),
                  {SubRegion{QStringLiteral("WE"), QStringLiteral("西欧地区"),
                             {country("GB", "英国", "🇬🇧"), country("DE", "德国", "🇩🇪"),
                              country("NL", "荷兰", "🇳🇱")}}}},
    };
}

RegionCatalogue loadCachedRegions()
{
    try {
        const auto cached = PreferenceStore::instance().getString(kCachedRegionsKey);
        if (cached && !cached->isEmpty()) {
            // The parser reports malformed text through a discarded value, so that case is tested
            // separately from the exceptions the converters throw.
            const Json doc = parseJsonLenientNoThrow(cached->toStdString());
            if (!doc.is_discarded()) {
                RegionCatalogue catalogue = regionCatalogueFromJson(doc);
                // A cached "[]" converts without error but would leave nothing to offer, so it
                // takes the built-in path as well.
                if (!catalogue.empty())
                    return catalogue;
            }
        }
    } catch (const std::exception &e) {
        // The failure is logged and control falls through to the return below, which keeps an
        // unusable cache from stopping the caller.
        vlog("CACHE", QStringLiteral("cached regions unusable: %1").arg(QString::fromUtf8(e.what())));
    }
    return builtinRegionCatalogue();
}

} // namespace velto
