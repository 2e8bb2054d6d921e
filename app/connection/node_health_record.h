#pragma once

#include "app/core/node_record.h"

#include <QtGlobal>

namespace velto {

// Latency of a node that was never measured.
inline constexpr qint64 kUnmeasuredRttMs = 9999;

// How one node of one region behaved. Times are wall-clock milliseconds
// since the epoch; 0 means never / not held back.
struct NodeHealthRecord {
    NodeRecord node = NodeRecord::object();   // the vault's own copy
    qint64 lastSuccessAt = 0;
    qint64 successCount = 0;
    qint64 failStreak = 0;                    // failures since the last success
    qint64 lastRttMs = kUnmeasuredRttMs;
    qint64 cooldownUntil = 0;
};

} // namespace velto
