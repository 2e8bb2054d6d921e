#include "app/core/text_table.h"

#include "app/core/locale_controller.h"

#include <QChar>

#include <algorithm>
#include <array>

namespace velto {

using text_table_detail::CountryRow;
using text_table_detail::kLanguageCount;
using text_table_detail::TextRow;

namespace {

constexpr std::array<std::u16string_view, kLanguageCount> kLanguages = {u"zh_CN", u"zh_TW", u"en", u"ja"};
constexpr int kFallbackLanguage = 0; // zh_CN

// Column of a language code; zh_CN for a code the table does not have.
int languageColumn(const QString &language)
{
    const QStringView code(language);
    for (int i = 0; i < kLanguageCount; ++i) {
        if (code == QStringView(kLanguages[i].data(), kLanguages[i].size()))
            return i;
    }
    return kFallbackLanguage;
}

// Wraps compiled-in text without copying; it is copied on first change.
QString staticText(std::u16string_view text)
{
    return QString::fromRawData(reinterpret_cast<const QChar *>(text.data()), qsizetype(text.size()));
}

const TextRow *findRow(std::string_view key)
{
    const auto rows = text_table_detail::textRows();
    const auto byKey = text_table_detail::textRowsByKey();
    const auto it = std::lower_bound(byKey.begin(), byKey.end(), key,
                                     [&](std::uint16_t row, std::string_view k) { return rows[row].key < k; });
    if (it == byKey.end() || rows[*it].key != key)
        return nullptr;
    return &rows[*it];
}

// Keys are plain ASCII: a QString key is narrowed on the stack, and one that
// cannot be narrowed, or is longer than any key, is simply not in the table.
constexpr qsizetype kMaxKeyLength = 64;

const TextRow *findRow(const QString &key)
{
    if (key.size() > kMaxKeyLength)
        return nullptr;
    std::array<char, kMaxKeyLength> narrow{};
    for (qsizetype i = 0; i < key.size(); ++i) {
        const char16_t c = key.at(i).unicode();
        if (c > 0x7f)
            return nullptr;
        narrow[std::size_t(i)] = char(c);
    }
    return findRow(std::string_view(narrow.data(), std::size_t(key.size())));
}

// Position of "{name}" in text at or after from, or -1.
qsizetype findPlaceholder(QStringView text, QStringView name, qsizetype from)
{
    const qsizetype length = name.size() + 2;
    while (from + length <= text.size()) {
        const qsizetype open = text.indexOf(u'{', from);
        if (open < 0 || open + length > text.size())
            return -1;
        if (text.at(open + length - 1) == u'}' && text.sliced(open + 1, name.size()) == name)
            return open;
        from = open + 1;
    }
    return -1;
}

// Replaces every "{name}" of text by value, scanning left to right and never
// inside a value just put in.
void replacePlaceholder(QString &text, QStringView name, QStringView value)
{
    qsizetype at = findPlaceholder(text, name, 0);
    if (at < 0)
        return;
    const QStringView source(text);
    QString result;
    result.reserve(text.size() + value.size());
    qsizetype copied = 0;
    while (at >= 0) {
        result.append(source.sliced(copied, at - copied));
        result.append(value);
        copied = at + name.size() + 2;
        at = findPlaceholder(source, name, copied);
    }
    result.append(source.sliced(copied));
    text = std::move(result);
}

// English counts its nouns: "{n} nodes" with n = 1 reads "1 node". The
// plural texts of the table end in these nouns, found within the few words
// after the number ("{n} enabled local nodes", "Up to {n} active regions").
constexpr int kEnglishColumn = 2;
constexpr int kWordsAfterCount = 3;
constexpr std::u16string_view kCountedNouns[] = {u"nodes", u"regions", u"groups", u"rules", u"candidates", u"presets"};

void singularAfterOne(QString &text, const TextParams &params)
{
    for (const auto &[name, value] : params.entries()) {
        if (value != QLatin1String("1"))
            continue;
        qsizetype at = findPlaceholder(text, name, 0);
        while (at >= 0) {
            qsizetype word = at + name.size() + 2;
            for (int i = 0; i < kWordsAfterCount && word < text.size() && text.at(word) == u' '; ++i) {
                ++word;
                qsizetype end = word;
                while (end < text.size() && text.at(end).isLetter())
                    ++end;
                const QStringView noun = QStringView(text).sliced(word, end - word);
                const bool counted = std::any_of(std::begin(kCountedNouns), std::end(kCountedNouns), [&](auto n) {
                    return noun == QStringView(n.data(), qsizetype(n.size()));
                });
                if (counted) {
                    text.remove(end - 1, 1);
                    break;
                }
                word = end;
            }
            at = findPlaceholder(text, name, at + 1);
        }
    }
}

QString fillIn(QString text, const TextParams &params)
{
    for (const auto &[name, value] : params.entries())
        replacePlaceholder(text, name, value);
    return text;
}

QString lookup(const QString &language, const TextRow *row, const TextParams &params)
{
    // Every row carries every language, so the zh_CN fallback only matters
    // for a language code the table does not know.
    const int column = languageColumn(language);
    QString text = staticText(row->texts[column]);
    if (column == kEnglishColumn)
        singularAfterOne(text, params);
    return fillIn(std::move(text), params);
}

const CountryRow *findCountry(QStringView upperCode)
{
    const auto rows = text_table_detail::countryRows();
    const auto less = [](const CountryRow &row, QStringView code) {
        return QtPrivate::compareStrings(QLatin1StringView(row.code.data(), qsizetype(row.code.size())), code) < 0;
    };
    const auto it = std::lower_bound(rows.begin(), rows.end(), upperCode, less);
    if (it == rows.end() || QLatin1StringView(it->code.data(), qsizetype(it->code.size())) != upperCode)
        return nullptr;
    return &*it;
}

} // namespace

TextParams::TextParams(std::initializer_list<Entry> entries)
{
    m_entries.reserve(qsizetype(entries.size()));
    for (const auto &[name, value] : entries)
        set(name, value);
}

TextParams::TextParams(const QHash<QString, QString> &entries)
{
    m_entries.reserve(entries.size());
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        m_entries.append({it.key(), it.value()});
    std::sort(m_entries.begin(), m_entries.end(),
              [](const Entry &a, const Entry &b) { return a.first < b.first; });
}

void TextParams::set(const QString &name, const QString &value)
{
    for (auto &entry : m_entries) {
        if (entry.first == name) {
            entry.second = value;
            return;
        }
    }
    m_entries.append({name, value});
}

QString trIn(const QString &language, const char *key, const TextParams &params)
{
    if (!key)
        return {};
    if (const TextRow *row = findRow(std::string_view(key)))
        return lookup(language, row, params);
    return fillIn(QString::fromUtf8(key), params);
}

QString trIn(const QString &language, const QString &key, const TextParams &params)
{
    if (const TextRow *row = findRow(key))
        return lookup(language, row, params);
    return fillIn(key, params);
}

QString tr(const char *key, const TextParams &params)
{
    return trIn(currentLanguage(), key, params);
}

QString tr(const QString &key, const TextParams &params)
{
    return trIn(currentLanguage(), key, params);
}

QString countryDisplayNameIn(const QString &language, const QString &code, const QString &fallback)
{
    const CountryRow *row = nullptr;
    if (code.size() == 2 && code.at(0).unicode() < 0x80 && code.at(1).unicode() < 0x80) {
        // The common case: two ASCII letters, upper-cased without allocating.
        const char16_t upper[2] = {char16_t(QChar::toUpper(code.at(0).unicode())),
                                   char16_t(QChar::toUpper(code.at(1).unicode()))};
        row = findCountry(QStringView(upper, 2));
    } else {
        // Full case mapping may change the length (for instance a sharp s).
        row = findCountry(code.toUpper());
    }
    if (!row)
        return fallback.isEmpty() ? code : fallback;
    return staticText(row->names[languageColumn(language)]);
}

QString countryDisplayName(const QString &code, const QString &fallback)
{
    return countryDisplayNameIn(currentLanguage(), code, fallback);
}

QStringList textTableLanguages()
{
    QStringList languages;
    for (const auto code : kLanguages)
        languages.append(staticText(code));
    return languages;
}

QStringList textTableKeys()
{
    QStringList keys;
    const auto rows = text_table_detail::textRows();
    keys.reserve(qsizetype(rows.size()));
    for (const TextRow &row : rows)
        keys.append(QString::fromLatin1(row.key.data(), qsizetype(row.key.size())));
    return keys;
}

QStringList countryCodes()
{
    QStringList codes;
    const auto rows = text_table_detail::countryRows();
    codes.reserve(qsizetype(rows.size()));
    for (const CountryRow &row : rows)
        codes.append(QString::fromLatin1(row.code.data(), qsizetype(row.code.size())));
    return codes;
}

} // namespace velto
