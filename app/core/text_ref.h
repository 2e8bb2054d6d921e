#pragma once

#include "app/core/text_table.h"

#include <QString>
#include <QStringList>

#include <initializer_list>
#include <utility>
#include <vector>

namespace velto {

// A text the logic hands to a screen without fixing its language: a text key
// and its parameters, a country code, a literal (data such as a node name or
// a figure), or several of these joined with a separator. Parameters are
// text references themselves, so a translated parameter (a mode name, a
// country name) follows the language too. text() resolves the whole in the
// language in use at the moment it is called; a screen calls it each time it
// renders, so a language change re-renders every piece.
class TextRef {
public:
    struct Param;

    TextRef() = default;

    // The text of key, with its placeholders filled from params.
    static TextRef key(const QString &key, std::initializer_list<Param> params = {});
    static TextRef key(const char *key, std::initializer_list<Param> params = {});
    // Text shown as it is, in every language; an empty text is empty().
    static TextRef literal(const QString &text);
    // The display name of a country code; fallback when the table has none.
    static TextRef country(const QString &code, const QString &fallback);
    // The parts' texts joined with separator; empty parts are left out.
    static TextRef joined(std::vector<TextRef> parts, const QString &separator);

    QString text() const;
    // Nothing to show (the default value, an empty literal or a join of
    // nothing).
    bool empty() const { return m_kind == Kind::None; }
    void clear() { *this = TextRef(); }

    friend bool operator==(const TextRef &a, const TextRef &b)
    {
        return a.m_kind == b.m_kind && a.m_value == b.m_value && a.m_extra == b.m_extra && a.m_names == b.m_names
               && a.m_parts == b.m_parts;
    }

private:
    enum class Kind { None, Literal, Key, Country, Joined };

    Kind m_kind = Kind::None;
    QString m_value;        // literal text, key or country code
    QString m_extra;        // country fallback or join separator
    QStringList m_names;    // parameter names, one per entry of m_parts (Key)
    std::vector<TextRef> m_parts; // parameter values (Key) or the joined parts
};

struct TextRef::Param {
    Param(const char *name, TextRef value) : name(QString::fromUtf8(name)), value(std::move(value)) {}
    Param(QString name, TextRef value) : name(std::move(name)), value(std::move(value)) {}
    QString name;
    TextRef value;
};

inline TextRef TextRef::key(const QString &key, std::initializer_list<Param> params)
{
    TextRef ref;
    ref.m_kind = Kind::Key;
    ref.m_value = key;
    for (const Param &param : params) {
        ref.m_names.append(param.name);
        ref.m_parts.push_back(param.value);
    }
    return ref;
}

inline TextRef TextRef::key(const char *key, std::initializer_list<Param> params)
{
    return TextRef::key(QString::fromUtf8(key), params);
}

inline TextRef TextRef::literal(const QString &text)
{
    TextRef ref;
    if (text.isEmpty())
        return ref;
    ref.m_kind = Kind::Literal;
    ref.m_value = text;
    return ref;
}

inline TextRef TextRef::country(const QString &code, const QString &fallback)
{
    TextRef ref;
    ref.m_kind = Kind::Country;
    ref.m_value = code;
    ref.m_extra = fallback;
    return ref;
}

inline TextRef TextRef::joined(std::vector<TextRef> parts, const QString &separator)
{
    TextRef ref;
    for (TextRef &part : parts)
        if (!part.empty())
            ref.m_parts.push_back(std::move(part));
    if (ref.m_parts.empty())
        return ref;
    if (ref.m_parts.size() == 1)
        return std::move(ref.m_parts.front());
    ref.m_kind = Kind::Joined;
    ref.m_extra = separator;
    return ref;
}

inline QString TextRef::text() const
{
    switch (m_kind) {
    case Kind::None:
        return {};
    case Kind::Literal:
        return m_value;
    case Kind::Key: {
        TextParams params;
        for (qsizetype i = 0; i < m_names.size(); ++i)
            params.set(m_names.at(i), m_parts[size_t(i)].text());
        return velto::tr(m_value, params);
    }
    case Kind::Country:
        return countryDisplayName(m_value, m_extra);
    case Kind::Joined: {
        QString out;
        for (size_t i = 0; i < m_parts.size(); ++i) {
            if (i > 0)
                out += m_extra;
            out += m_parts[i].text();
        }
        return out;
    }
    }
    return {};
}

} // namespace velto
