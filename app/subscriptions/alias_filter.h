#pragma once

#include "app/core/node_record.h"

#include <QString>

namespace velto {

// Keeps, in order, the nodes whose `tag` contains a match of `pattern`
// (case-insensitive). An empty pattern, or one that does not compile, keeps
// every node. Never fails.
NodeList applyAliasFilter(const NodeList &nodes, const QString &pattern);

} // namespace velto
