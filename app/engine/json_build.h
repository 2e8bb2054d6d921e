#pragma once

#include "app/core/json.h"

#include <cstddef>

namespace velto {

// Objects and arrays with room for their members up front: an engine
// configuration holds thousands of small containers, and growing each one
// step by step is most of the cost of writing it.
inline Json objectOf(size_t members)
{
    Json o = Json::object();
    o.get_ref<Json::object_t &>().reserve(members);
    return o;
}

inline Json arrayOf(size_t elements)
{
    Json a = Json::array();
    a.get_ref<Json::array_t &>().reserve(elements);
    return a;
}

} // namespace velto
