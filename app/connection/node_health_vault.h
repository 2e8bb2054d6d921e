#pragma once

#include "app/connection/node_health_record.h"
#include "app/core/json.h"
#include "app/core/node_record.h"

#include <QCoroTask>
#include <QString>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velto {

// Remembers, per region, how nodes behaved (last success, successes, failure
// streak, last latency, cooldown) and offers ranked backup candidates when
// the control plane has no nodes for a region. Survives restarts in the
// preference store. Everything runs on the one event loop; operations only
// interleave at their awaits (load, save), and each save writes the whole
// vault.
class NodeHealthVault {
public:
    static constexpr int kMaxRecordsPerRegion = 10;
    static constexpr qint64 kCooldownMs = 600'000;
    static constexpr qint64 kCooldownFailStreak = 2;
    static constexpr qint64 kRemovalFailStreak = 6;
    static constexpr const char *kStoreKey = "velto_node_health_vault_v2";
    static constexpr const char *kCachedPoolKey = "velto_cached_nodes_pool";

    // Endpoint key -> record, and region -> records, both in insertion order.
    using Region = std::vector<std::pair<std::string, NodeHealthRecord>>;
    using Regions = std::vector<std::pair<std::string, Region>>;

    // The application's vault is among its services (AppServices); tests
    // build their own, or empty one (not loaded again).
    NodeHealthVault() = default;
    NodeHealthVault(const NodeHealthVault &) = delete;
    NodeHealthVault &operator=(const NodeHealthVault &) = delete;
    void resetForTests();

    // Only the first call reads the store; a damaged store loads partly, and
    // an empty vault is then seeded from the cached node pool.
    QCoro::Task<> loadHealthVault();
    // Writes the whole vault; a failed write is logged and swallowed.
    QCoro::Task<> saveHealthVault();

    // Unknown regions and keys are ignored; an empty key does nothing.
    QCoro::Task<> recordNodeSuccess(std::string region, std::string key);
    QCoro::Task<> demoteNode(std::string region, std::string key);
    // Takes probe results in (keeping the counters of known nodes) and trims
    // the region to its best records.
    QCoro::Task<> mergeProbeResults(std::string region, NodeList nodes);

    // Up to 10 copies, best first, of the region's nodes that match the exit
    // mode ("free_only", "residential_only", else all) and are not excluded;
    // cooling nodes only when nothing else is left. Sees only what is loaded.
    NodeList healthCandidates(const std::string &region, const QString &exitMode,
                              const std::set<std::string> &exclude = {}) const;

    // Negative when a ranks before b.
    static int compareHealth(const NodeHealthRecord &a, const NodeHealthRecord &b);
    static int healthSourceRank(const NodeHealthRecord &record);
    // Throws VeltoError when a counter or time is present but not a number.
    static NodeHealthRecord healthRecordFromJson(Json map);
    static Json healthRecordToJson(const NodeHealthRecord &record);
    // A node's `_probe_ms` as a latency; 9999 when absent, negative or not a
    // number. Exactly 0 is a measured 0 ms (loopback connects take 0 ms).
    static qint64 nodeLatency(const NodeRecord &node);

    bool isLoaded() const { return m_loaded; }
    const Regions &regions() const { return m_regions; }
    // The record at region and key, or null. Not to be held across an await.
    const NodeHealthRecord *findRecord(const std::string &region, const std::string &key) const;

private:
    NodeHealthRecord *findMutable(const std::string &region, const std::string &key);
    Region *findRegion(const std::string &region);
    void loadStored();
    void seedFromCachedPool();
    void writeStore() const;

    Regions m_regions;
    bool m_loaded = false;
};

} // namespace velto
