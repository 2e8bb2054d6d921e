#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

namespace velto {

// Values for the named placeholders of a text ("{n}", "{mode}").
//
// Replacement runs entry by entry in the order the entries were given, each
// on the result of the one before, so a value that itself holds a later
// entry's placeholder is filled in too. A brace list keeps its order; a
// QHash has none of its own, so its entries are taken by name to stay
// reproducible across runs. Giving a name twice keeps its first position and
// its last value, as a map would.
class TextParams {
public:
    using Entry = std::pair<QString, QString>;

    TextParams() = default;
    TextParams(std::initializer_list<Entry> entries);
    TextParams(const QHash<QString, QString> &entries); // NOLINT: implicit on purpose

    void set(const QString &name, const QString &value);
    bool isEmpty() const { return m_entries.isEmpty(); }
    const QList<Entry> &entries() const { return m_entries; }

private:
    QList<Entry> m_entries;
};

// The text of key in the language in use (currentLanguage()), with the
// placeholders of params filled in. Falls back to the zh_CN text, then to the
// key itself: a caller that needs to know whether the table holds a key
// compares the result with the key.
QString tr(const char *key, const TextParams &params = {});
QString tr(const QString &key, const TextParams &params = {});

// The same lookup in an explicit language; an unknown language reads zh_CN.
QString trIn(const QString &language, const char *key, const TextParams &params = {});
QString trIn(const QString &language, const QString &key, const TextParams &params = {});

// Display name of a country or territory code in the language in use. The
// code is matched in upper case; an unknown code gives fallback, or the code
// as passed when fallback is empty.
QString countryDisplayName(const QString &code, const QString &fallback);
QString countryDisplayNameIn(const QString &language, const QString &code, const QString &fallback);

// The table's languages, keys and country codes, each in table order.
QStringList textTableLanguages();
QStringList textTableKeys();
QStringList countryCodes();

namespace text_table_detail {

inline constexpr int kLanguageCount = 4; // zh_CN, zh_TW, en, ja

struct TextRow {
    std::string_view key;
    std::u16string_view texts[kLanguageCount];
};

struct CountryRow {
    std::string_view code;
    std::u16string_view names[kLanguageCount];
};

// Rows in table order, and the row numbers ordered by key for binary search.
std::span<const TextRow> textRows();
std::span<const std::uint16_t> textRowsByKey();
// Rows in table order, which is also ascending code order.
std::span<const CountryRow> countryRows();

} // namespace text_table_detail

} // namespace velto
