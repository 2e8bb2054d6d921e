/*
 * Holds the state behind a region picker and derives its texts, sheets and table rows on request.
 * The constructor indexes the catalogue by sub-region and country code; later calls change only
 * the selection, ticks, filter and pick. A country is first picked, then added to the selection,
 * and a change of filter in between can clear the pick. Names come from the static tables first
 * and from the catalogue second. Ticks are kept a subset of the selection, which the ticking and
 * removal methods maintain together.
 */
#include "app/core/region_picker_model.h"

#include "app/core/locale_controller.h"
#include "app/core/text_table.h"

#include <algorithm>
#include <string_view>

namespace velto {

// applyRegionFilter compares its argument with this exact text. The "All Regions" sheet entry
// carries an empty code, so a caller must pass this constant for it; an empty string would be
// stored as a filter.
const QString RegionPickerModel::kAllRegions = QStringLiteral("__ALL__");

namespace {

// The order of names is the contract with languageIndex: its result is used directly as the
// subscript.
struct NameRow {
    std::u16string_view code;
    std::u16string_view names[4]; // zh_CN, zh_TW, en, ja
};

// Codes must be in upper case, because localize converts the code it looks up but not the table's.
// The first matching row wins.
constexpr NameRow kSubRegionNames[] = {
    {u"EA", {u"东亚", u"東亞", u"East Asia", u"東アジア"}},
    {u"SEA", {u"东南亚", u"東南亞", u"Southeast Asia", u"東南アジア"}},
    {u"SA", {u"南亚", u"南亞", u"South Asia", u"南アジア"}},
    {u"CA", {u"中亚", u"中亞", u"Central Asia", u"中央アジア"}},
    {u"WA", {u"西亚", u"西亞", u"West Asia", u"西アジア"}},
    {u"NA", {u"北美", u"北美", u"North America", u"北アメリカ"}},
    {u"CAM", {u"中美洲", u"中美洲", u"Central America", u"中央アメリカ"}},
    {u"CRB", {u"加勒比海地区", u"加勒比海地區", u"Caribbean", u"カリブ海地域"}},
    {u"SAM", {u"南美", u"南美", u"South America", u"南アメリカ"}},
    {u"WE", {u"西欧", u"西歐", u"Western Europe", u"西ヨーロッパ"}},
    {u"NE", {u"北欧", u"北歐", u"Northern Europe", u"北ヨーロッパ"}},
    {u"SE", {u"南欧", u"南歐", u"Southern Europe", u"南ヨーロッパ"}},
    {u"EE", {u"东欧", u"東歐", u"Eastern Europe", u"東ヨーロッパ"}},
    {u"ANZ", {u"澳新地区", u"澳紐地區", u"Australia & NZ", u"オーストラリア・NZ"}},
    {u"POLY", {u"波利尼西亚", u"玻里尼西亞", u"Polynesia", u"ポリネシア"}},
    {u"MELA", {u"美拉尼西亚", u"美拉尼西亞", u"Melanesia", u"メラネシア"}},
    {u"MICRO", {u"密克罗尼西亚", u"密克羅尼西亞", u"Micronesia", u"ミクロネシア"}},
    {u"NAF", {u"北非", u"北非", u"North Africa", u"北アフリカ"}},
    {u"CAF", {u"中非", u"中非", u"Central Africa", u"中部アフリカ"}},
    {u"EAF", {u"东非", u"東非", u"East Africa", u"東アフリカ"}},
    {u"WAF", {u"西非", u"西非", u"West Africa", u"西アフリカ"}},
    {u"SAF", {u"南非", u"南非", u"Southern Africa", u"南部アフリカ"}},
};

constexpr NameRow kContinentNames[] = {
    {u"AS", {u"亚洲", u"亞洲", u"Asia", u"アジア"}},
    {u"AME", {u"美洲", u"美洲", u"Americas", u"アメリカ"}},
    // The built-in catalogue names North America by its sub-region code.
    {u"NA", {u"北美洲", u"北美洲", u"North America", u"北アメリカ"}},
    {u"EU", {u"欧洲", u"歐洲", u"Europe", u"ヨーロッパ"}},
    {u"OC", {u"大洋洲", u"大洋洲", u"Oceania", u"オセアニア"}},
    {u"AF", {u"非洲", u"非洲", u"Africa", u"アフリカ"}},
};

constexpr int kEnglish = 2;

// Gives the column of NameRow::names for the language in use; a language without a column of its
// own reads the English one.
int languageIndex()
{
    const QString lang = currentLanguage();
    if (lang == QLatin1String("zh_CN"))
        return 0;
    if (lang == QLatin1String("zh_TW"))
        return 1;
    if (lang == QLatin1String("ja"))
        return 3;
    return kEnglish;
}

QString fromView(std::u16string_view view)
{
    // QChar and char16_t are both 16-bit units, which is what the cast relies on. This constructor
    // copies the characters, so the result does not depend on the view.
    return QString(reinterpret_cast<const QChar *>(view.data()), qsizetype(view.size()));
}

template<size_t N>
QString localize(const NameRow (&table)[N], const QString &code, const QString &fallbackName)
{
    const QString upper = code.toUpper();
    for (const NameRow &row : table) {
        if (fromView(row.code) != upper)
            continue;
        // A table hit takes precedence over the catalogue's own name: the built-in sub-region EA
        // is called "东亚与东南亚" there, yet zh_CN shows "东亚" from the table. An empty column falls
        // back to English.
        const std::u16string_view name = row.names[languageIndex()];
        return fromView(name.empty() ? row.names[kEnglish] : name);
    }
    return fallbackName.isEmpty() ? code : fallbackName;
}

// Only text is lowered here, so the caller must pass a query that is already in lower case. An
// empty query would match any text, hence the isEmpty tests at the callers.
bool holds(const QString &text, const QString &lowerQuery)
{
    return text.toLower().contains(lowerQuery);
}

} // namespace

RegionPickerModel::RegionPickerModel(RegionCatalogue catalogue, QStringList initialRegions)
    : m_catalogue(std::move(catalogue))
    , m_selection(std::move(initialRegions))
{
    // The loop reads the member, since the parameter has already been moved from.
    for (const Continent &continent : m_catalogue) {
        for (const SubRegion &sub : continent.subRegions) {
            // Both maps hold copies, and a repeated code overwrites the earlier entry: a country
            // listed under two sub-regions is indexed under the later one.
            m_subRegionsByCode[sub.subRegionCode] = sub;
            for (const CountryEntry &country : sub.countries)
                m_countryIndex[country.countryCode] = CountryRef{sub.subRegionCode, sub.subRegionName, country};
        }
    }
}

// The pointer leads into m_countryIndex, which only the constructor fills, so picking, filtering
// and ticking do not invalidate it.
const RegionPickerModel::CountryRef *RegionPickerModel::countryRef(const QString &code) const
{
    auto it = m_countryIndex.find(code);
    return it == m_countryIndex.end() ? nullptr : &it->second;
}

QString RegionPickerModel::localizeSubRegion(const QString &code, const QString &fallbackName)
{
    return localize(kSubRegionNames, code, fallbackName);
}

QString RegionPickerModel::localizeContinent(const QString &code, const QString &fallbackName)
{
    return localize(kContinentNames, code, fallbackName);
}

QList<RegionPickerModel::CountryRef> RegionPickerModel::filterCountries(const QString &query) const
{
    const QString q = query.trimmed().toLower();
    QList<CountryRef> found;
    for (const auto &[code, ref] : m_countryIndex) {
        // The filter compares codes exactly, including case, although name lookup ignores case.
        if (m_regionFilter && ref.subRegionCode != *m_regionFilter)
            continue;
        if (!q.isEmpty()) {
            const CountryEntry &c = ref.country;
            // Localised and catalogue names are both searched, so a user can type either the
            // displayed name or the one the catalogue carries.
            const bool passes = holds(countryDisplayName(c.countryCode, c.countryName), q) || holds(c.countryName, q)
                || holds(c.countryCode, q) || holds(localizeSubRegion(ref.subRegionCode, ref.subRegionName), q);
            if (!passes)
                continue;
        }
        found << ref;
    }
    // With JP at 3, US at 5 and DE at 3 the order is US, DE, JP: the higher count first, then the
    // code.
    std::stable_sort(found.begin(), found.end(), [](const CountryRef &a, const CountryRef &b) {
        if (a.country.availableCount != b.country.availableCount)
            return a.country.availableCount > b.country.availableCount;
        return a.country.countryCode < b.country.countryCode;
    });
    return found;
}

QString RegionPickerModel::countrySubtitle(const CountryRef &ref)
{
    // The latency is that of the first display node, not the lowest: nodes at 80 and 40 show
    // "80ms".
    const QString latency = ref.country.displayNodes.empty()
        ? QStringLiteral("--")
        : QString::number(ref.country.displayNodes.front().latencyMs) + QStringLiteral("ms");
    return localizeSubRegion(ref.subRegionCode, ref.subRegionName) + QStringLiteral(" · ")
        + QString::number(ref.country.availableCount) + QStringLiteral(" · ") + latency;
}

QList<RegionPickerModel::RegionSheetEntry> RegionPickerModel::regionSheetEntries(const QString &query) const
{
    using Kind = RegionSheetEntry::Kind;
    const QString q = query.trimmed().toLower();
    QList<RegionSheetEntry> entries;
    if (q.isEmpty())
        entries << RegionSheetEntry{Kind::AllRegions, QString(), velto::tr("rp_all_regions"), 0, !m_regionFilter};
    for (const Continent &continent : m_catalogue) {
        const QString continentTitle = localizeContinent(continent.continentCode, continent.continentName);
        // A continent can match only when there is a query; without one, the test on the
        // sub-regions below lets them all through by itself.
        const bool continentMatches = !q.isEmpty()
            && (holds(continentTitle, q) || holds(continent.continentName, q) || holds(continent.continentCode, q));
        // Sub-regions are gathered first so that the continent title is written only when at least
        // one follows it. With the built-in catalogue in English, "east" gives "--- Asia ---" and
        // "East Asia" with 5 countries, and no other titles.
        QList<RegionSheetEntry> listed;
        for (const SubRegion &sub : continent.subRegions) {
            const QString title = localizeSubRegion(sub.subRegionCode, sub.subRegionName);
            if (!q.isEmpty() && !continentMatches && !holds(title, q) && !holds(sub.subRegionName, q)
                && !holds(sub.subRegionCode, q))
                continue;
            listed << RegionSheetEntry{Kind::SubRegion, sub.subRegionCode, title, int(sub.countries.size()),
                                       m_regionFilter && *m_regionFilter == sub.subRegionCode};
        }
        if (listed.isEmpty())
            continue;
        entries << RegionSheetEntry{Kind::ContinentTitle, continent.continentCode,
                                    QStringLiteral("--- ") + continentTitle + QStringLiteral(" ---"), 0, false};
        entries << listed;
    }
    return entries;
}

QString RegionPickerModel::regionFieldText() const
{
    if (!m_regionFilter)
        return velto::tr("rp_all_regions");
    // The filter may hold a code the catalogue lacks. The fallback is then empty, and localize
    // returns the table's name or, failing that, the code itself.
    auto it = m_subRegionsByCode.find(*m_regionFilter);
    const QString fallback = it == m_subRegionsByCode.end() ? QString() : it->second.subRegionName;
    return localizeSubRegion(*m_regionFilter, fallback);
}

QString RegionPickerModel::pickedCountryText() const
{
    if (!m_pickedCountry)
        return {};
    const CountryRef *ref = countryRef(*m_pickedCountry);
    // A picked code outside the catalogue still gets a text, with the code serving as its own
    // fallback name.
    if (!ref)
        return QStringLiteral("🌐 ") + countryDisplayName(*m_pickedCountry, *m_pickedCountry);
    return ref->country.flagEmoji + QLatin1Char(' ')
        + countryDisplayName(ref->country.countryCode, ref->country.countryName);
}

void RegionPickerModel::applyRegionFilter(const QString &result)
{
    if (result == kAllRegions)
        m_regionFilter.reset();
    else
        m_regionFilter = result;
    // The pick is dropped only if it is known to belong to another sub-region. A code missing from
    // the catalogue stays picked, and so does any pick when the filter is removed.
    if (m_pickedCountry && m_regionFilter) {
        const CountryRef *ref = countryRef(*m_pickedCountry);
        if (ref && ref->subRegionCode != *m_regionFilter)
            m_pickedCountry.reset();
    }
}

// Nothing is checked at this point; addPickedCountry does the checks, and treats an empty code as
// nothing picked.
void RegionPickerModel::pickCountry(const QString &code)
{
    m_pickedCountry = code;
}

RegionPickerModel::AddOutcome RegionPickerModel::addPickedCountry()
{
    if (!m_pickedCountry || m_pickedCountry->isEmpty())
        return AddOutcome::NothingPicked;
    // Tested before the limit, so picking a listed code with 12 entries reports AlreadyAdded
    // rather than LimitReached. Refusals leave the pick in place.
    if (m_selection.contains(*m_pickedCountry))
        return AddOutcome::AlreadyAdded;
    // The comparison is >= because the constructor takes the initial selection as it is, and that
    // may already exceed the limit.
    if (m_selection.size() >= kMaxSelected)
        return AddOutcome::LimitReached;
    m_selection << *m_pickedCountry;
    m_pickedCountry.reset();
    return AddOutcome::Added;
}

void RegionPickerModel::setTicked(const QString &code, bool ticked)
{
    // Ticking a code that is not selected removes it instead, which keeps the ticks within the
    // selection.
    if (ticked && m_selection.contains(code))
        m_ticked.insert(code);
    else
        m_ticked.remove(code);
}

void RegionPickerModel::setAllTicked(bool ticked)
{
    m_ticked.clear();
    if (ticked)
        for (const QString &code : m_selection)
            m_ticked.insert(code);
}

bool RegionPickerModel::allTicked() const
{
    // all_of is true for an empty range, so an empty selection needs its own answer.
    if (m_selection.isEmpty())
        return false;
    // Membership is tested per code, as comparing sizes would fail if the initial selection held a
    // code twice: the set counts it once.
    return std::all_of(m_selection.begin(), m_selection.end(),
                       [this](const QString &code) { return m_ticked.contains(code); });
}

void RegionPickerModel::removeRegion(const QString &code)
{
    m_selection.removeAll(code);
    // The tick must go with the code; otherwise adding the country again later would bring it back
    // already ticked.
    m_ticked.remove(code);
}

void RegionPickerModel::deleteCheckedRegions()
{
    if (m_ticked.isEmpty())
        return;
    // The remaining codes keep their order, and the ticks are cleared only after they have decided
    // what is kept.
    QStringList kept;
    for (const QString &code : m_selection)
        if (!m_ticked.contains(code))
            kept << code;
    m_selection = kept;
    m_ticked.clear();
}

QList<RegionPickerModel::SelectedRow> RegionPickerModel::rows() const
{
    QList<SelectedRow> rows;
    for (const QString &code : m_selection) {
        SelectedRow row;
        row.code = code;
        row.ticked = m_ticked.contains(code);
        // Selected codes need not be in the catalogue. Such a row is still listed, so that it can
        // be ticked and removed, with placeholders and a node count of 0.
        if (const CountryRef *ref = countryRef(code)) {
            row.regionText = localizeSubRegion(ref->subRegionCode, ref->subRegionName);
            row.flag = ref->country.flagEmoji;
            row.countryText = countryDisplayName(ref->country.countryCode, ref->country.countryName);
            row.nodes = ref->country.availableCount;
        } else {
            row.regionText = QStringLiteral("--");
            row.flag = QStringLiteral("🌐");
            row.countryText = countryDisplayName(code, code);
        }
        rows << row;
    }
    return rows;
}

} // namespace velto
