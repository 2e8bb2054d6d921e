/*
 * Gives a JSON value as Qt text, converting strings directly and leaving other types to
 * jsonTextForm.
 */
#include "app/core/json_text_q.h"

namespace velto {

QString jsonTextFormQ(const nlohmann::ordered_json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string &>());
    return QString::fromStdString(jsonTextForm(value));
}

} // namespace velto
