#pragma once

// The Qt face of jsonTextForm. Kept apart from node_record.h so the import
// parsers stay free of Qt (the fuzz build compiles them without it).

#include "app/core/node_record.h"

#include <QString>

namespace velto {

// jsonTextForm as a QString (null gives "null"; callers that want an empty
// text for null say so themselves).
QString jsonTextFormQ(const nlohmann::ordered_json &value);

} // namespace velto
