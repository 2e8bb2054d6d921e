#pragma once

#include "app/core/json.h"

#include <QString>
#include <vector>

namespace velto {

// Most regions a user may select: the settings page's limit, and how many
// regions the connect flow fills a selection up to.
inline constexpr int kMaxRegions = 12;

// Where nodes are offered: continents, sub-regions, countries. Immutable once
// built. Conversion from JSON is strict about kinds: a present value of
// another kind fails the whole catalogue (VeltoError).

struct DisplayNode {
    int latencyMs = 999;
    bool operator==(const DisplayNode &) const = default;
};

struct CountryEntry {
    QString countryCode;
    QString countryName;
    QString flagEmoji = QStringLiteral("🌐");
    int availableCount = 0;
    std::vector<DisplayNode> displayNodes;
    bool operator==(const CountryEntry &) const = default;
};

struct SubRegion {
    QString subRegionCode;
    QString subRegionName;
    std::vector<CountryEntry> countries;
    bool operator==(const SubRegion &) const = default;
};

struct Continent {
    QString continentCode;
    QString continentName;
    std::vector<SubRegion> subRegions;
    bool operator==(const Continent &) const = default;
};

using RegionCatalogue = std::vector<Continent>;

DisplayNode displayNodeFromJson(const Json &object);
CountryEntry countryEntryFromJson(const Json &object);
SubRegion subRegionFromJson(const Json &object);
Continent continentFromJson(const Json &object);
// A JSON list of continent objects; throws VeltoError when it is not a list
// or an element fails.
RegionCatalogue regionCatalogueFromJson(const Json &list);

CountryEntry newCountryEntry(const QString &code, const QString &name, const QString &flag, int count,
                             std::vector<DisplayNode> displayNodes = {});

// A fresh copy of the small built-in catalogue.
RegionCatalogue builtinRegionCatalogue();

// The cached catalogue (velto_cached_regions_json), else the built-in one.
// Never empty, never fails.
RegionCatalogue loadCachedRegions();

extern const QString kCachedRegionsKey;

} // namespace velto
