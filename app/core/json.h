#pragma once

#include <QString>
#include <nlohmann/json.hpp>

namespace velto {

// The JSON value type of the whole program: member order is kept, because
// node maps, engine configurations, request bodies and stored records are
// compared and written in a fixed order.
using Json = nlohmann::ordered_json;

inline QString qstr(const std::string &s) { return QString::fromStdString(s); }
inline std::string sstr(const QString &s) { return s.toStdString(); }

// Parses strict UTF-8 JSON; returns a discarded value on failure instead of
// throwing, so callers choose their own failure text.
inline Json parseJsonLenientNoThrow(const std::string &text)
{
    return Json::parse(text, nullptr, false);
}

// Dumps without failing on invalid UTF-8 inside texts.
inline std::string dumpJson(const Json &value, int indent = -1)
{
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

} // namespace velto
