#pragma once

#include "app/core/region_catalogue.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>

namespace velto {

// The region picker's working state apart from its widgets: the selected
// country codes (at most kMaxSelected may be added), the ticked rows, the
// sub-region filter and the picked country, the two searchable sheets'
// entries and the localised sub-region and continent names.
class RegionPickerModel {
public:
    // No code is added once the selection holds this many.
    static constexpr int kMaxSelected = 12;
    // What the region sheet hands back for "All Regions".
    static const QString kAllRegions;  // "__ALL__"

    struct CountryRef {
        QString subRegionCode;
        QString subRegionName;
        CountryEntry country;
    };

    struct RegionSheetEntry {
        enum class Kind { AllRegions, ContinentTitle, SubRegion };
        Kind kind = Kind::SubRegion;
        QString code;        // sub-region or continent code; empty for "All Regions"
        QString title;       // the localised name ("--- Asia ---" for a continent title)
        int countryCount = 0;
        bool selected = false;
    };

    // One row of the table of selected codes.
    struct SelectedRow {
        QString code;
        QString regionText;   // "--" when the catalogue lacks the code
        QString flag;
        QString countryText;
        int nodes = 0;
        bool ticked = false;
    };

    enum class AddOutcome { Added, NothingPicked, AlreadyAdded, LimitReached };

    RegionPickerModel(RegionCatalogue catalogue, QStringList initialRegions);

    const RegionCatalogue &catalogue() const { return m_catalogue; }
    const QStringList &selection() const { return m_selection; }
    const QSet<QString> &tickedCodes() const { return m_ticked; }
    const std::optional<QString> &regionFilter() const { return m_regionFilter; }
    const std::optional<QString> &pickedCountry() const { return m_pickedCountry; }
    const std::map<QString, CountryRef> &countryIndex() const { return m_countryIndex; }
    const CountryRef *countryRef(const QString &code) const;

    // Localised names from the built-in tables (keyed by upper-case code), in
    // the language in use; a code the table lacks gives the fallback name,
    // else the code.
    static QString localizeSubRegion(const QString &code, const QString &fallbackName);
    static QString localizeContinent(const QString &code, const QString &fallbackName);

    // The country sheet: countries of the filter's sub-region (all without a
    // filter) whose localised name, catalogue name, code or sub-region name
    // holds the query (case-insensitive), most available nodes first, then by code.
    QList<CountryRef> filterCountries(const QString &query) const;
    // "<sub-region> · <nodes> · <latency>ms" (or "--" without display nodes).
    static QString countrySubtitle(const CountryRef &ref);
    // The region sheet: "All Regions" (only without a query), then per
    // continent its title and its matching sub-regions; a continent whose
    // own name matches lists all of them.
    QList<RegionSheetEntry> regionSheetEntries(const QString &query) const;

    // The region field's text.
    QString regionFieldText() const;
    // The country field's text, empty when nothing is picked.
    QString pickedCountryText() const;

    // A sheet's result: a sub-region code or kAllRegions. A new filter that
    // does not hold the picked country clears the pick.
    void applyRegionFilter(const QString &result);
    void pickCountry(const QString &code);

    // The Add button, tested in this order: nothing picked, already listed,
    // list full.
    AddOutcome addPickedCountry();

    void setTicked(const QString &code, bool ticked);
    // Ticks every selected code, or none.
    void setAllTicked(bool ticked);
    bool allTicked() const;
    void removeRegion(const QString &code);
    void deleteCheckedRegions();

    QList<SelectedRow> rows() const;

private:
    RegionCatalogue m_catalogue;
    QStringList m_selection;
    QSet<QString> m_ticked;
    std::map<QString, SubRegion> m_subRegionsByCode;
    std::map<QString, CountryRef> m_countryIndex;
    std::optional<QString> m_regionFilter;
    std::optional<QString> m_pickedCountry;
};

} // namespace velto
