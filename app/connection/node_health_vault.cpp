/*
 * Remembers, region by region, how nodes behaved, in memory and as one JSON object in the
 * preference store. Memory is filled by the first call of loadHealthVault, from the stored vault
 * or, if that yields no region, from the cached node pool. Recording a success, demoting a node
 * and merging probe results load first, then change records in memory and write the whole vault
 * back. healthCandidates only reads memory and does not load, so it has nothing to offer until a
 * load or merge has run. One ranking, compareHealth, decides both which records survive trimming
 * and which candidates come first.
 */
#include "app/connection/node_health_vault.h"

#include "app/platform/clock.h"
#include "app/platform/log.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace velto {

namespace {

constexpr const char *kLogTag = "VAULT";

// Compares instead of subtracting, because the difference of two extreme 64-bit values could
// overflow.
int sign(qint64 a, qint64 b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

bool isNumber(const Json &value)
{
    return value.is_number_integer() || value.is_number_float();
}

// A JSON number as an integer (fractions cut off). Numbers too large for an
// integer are as unusable as texts: casting them would be undefined.
std::optional<qint64> integerOf(const Json &value)
{
    // Must come before the signed test, which is also true for unsigned numbers; a value above the
    // signed maximum would otherwise come out wrapped.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return static_cast<qint64>(u);
    }
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The limit lies just under 2^63 (about 9.223e18), so the cast below stays in range. 12.9
        // becomes 12.
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18)
            return std::nullopt;
        return static_cast<qint64>(d);
    }
    return std::nullopt;
}

// Only a missing key gives the default. A key that is present but holds null, text or an unusable
// number throws, and loadStored then stops reading.
qint64 recordField(const Json &map, const char *key, qint64 absent)
{
    auto it = map.find(key);
    if (it == map.end())
        return absent;
    const auto value = isNumber(*it) ? integerOf(*it) : std::nullopt;
    if (!value)
        throw VeltoError(QStringLiteral("health record field %1 is not a number").arg(QString::fromUtf8(key)));
    return *value;
}

// A later record under the same key replaces the earlier one in its place.
void putRecord(NodeHealthVault::Region &region, const std::string &key, NodeHealthRecord record)
{
    // A linear search that keeps insertion order; that order later settles ties in the stable
    // sorts.
    for (auto &[k, r] : region) {
        if (k == key) {
            r = std::move(record);
            return;
        }
    }
    region.emplace_back(key, std::move(record));
}

// A region within the limit is left as it is, order included. A larger one is sorted best first
// and cut to the limit.
void trimRegion(NodeHealthVault::Region &region)
{
    if (region.size() <= static_cast<std::size_t>(NodeHealthVault::kMaxRecordsPerRegion))
        return;
    std::vector<NodeHealthRecord> records;
    records.reserve(region.size());
    for (auto &[key, record] : region)
        records.push_back(std::move(record));
    std::stable_sort(records.begin(), records.end(), [](const NodeHealthRecord &a, const NodeHealthRecord &b) {
        return NodeHealthVault::compareHealth(a, b) < 0;
    });
    region.clear();
    for (std::size_t i = 0; i < records.size() && i < static_cast<std::size_t>(NodeHealthVault::kMaxRecordsPerRegion); ++i) {
        // The key is taken from the node before the next line moves the record away.
        const std::string key = endpointKey(records[i].node);
        putRecord(region, key, std::move(records[i]));
    }
}

// A mode other than the two named here lets each node through. A node without an ip_type counts as
// standard and so fails the residential test.
bool matchesExitMode(const NodeRecord &node, const QString &exitMode)
{
    if (exitMode == QLatin1String("free_only"))
        return nodeText(node, "source_type") == "free_scraped";
    if (exitMode == QLatin1String("residential_only"))
        return nodeText(node, "source_type") == "community_shared"
            && qstr(nodeText(node, "ip_type", "standard")).toLower() == QLatin1String("residential");
    return true;
}

// The stored JSON object under key; nothing when absent, unreadable or not
// an object.
std::optional<Json> storedObject(const char *key)
{
    std::optional<QString> text;
    try {
        text = PreferenceStore::instance().getString(QString::fromLatin1(key));
    } catch (const std::exception &e) {
        vlog(kLogTag, QStringLiteral("stored %1 unreadable: %2").arg(QString::fromLatin1(key), QString::fromUtf8(e.what())));
        return std::nullopt;
    }
    // Having nothing stored is reported to the caller without a log line, unlike text that cannot
    // be read or parsed.
    if (!text || text->isEmpty())
        return std::nullopt;
    Json doc = parseJsonLenientNoThrow(text->toStdString());
    if (doc.is_discarded() || !doc.is_object()) {
        vlog(kLogTag, QStringLiteral("stored %1 is not a JSON object").arg(QString::fromLatin1(key)));
        return std::nullopt;
    }
    return doc;
}

} // namespace

// The stored text stays, so the next load reads the preference store again.
void NodeHealthVault::resetForTests()
{
    m_regions.clear();
    m_loaded = false;
}

// Lower ranks come first; a node with a missing or unknown source type shares the last rank.
int NodeHealthVault::healthSourceRank(const NodeHealthRecord &record)
{
    const std::string source = nodeText(record.node, "source_type");
    if (source == "community_shared")
        return 0;
    if (source == "manual")
        return 1;
    return 2;
}

// Negative means that a ranks ahead of b. Each criterion counts only when those before it tie: a
// failing shared node still beats a manual one with 50 successes, because the source is compared
// first.
int NodeHealthVault::compareHealth(const NodeHealthRecord &a, const NodeHealthRecord &b)
{
    if (int c = sign(healthSourceRank(a), healthSourceRank(b)))
        return c;
    // Only whether a node is failing counts, not for how long.
    if (int c = sign(a.failStreak == 0 ? 0 : 1, b.failStreak == 0 ? 0 : 1))
        return c;
    // The arguments are swapped here and in the next test, so that more successes and a later
    // success come first.
    if (int c = sign(b.successCount, a.successCount))
        return c;
    if (int c = sign(b.lastSuccessAt, a.lastSuccessAt))
        return c;
    return sign(a.lastRttMs, b.lastRttMs);
}

// Missing, non-numeric and negative values all give the unmeasured latency, so callers need no
// separate check. A larger number such as 12000 is returned unchanged.
qint64 NodeHealthVault::nodeLatency(const NodeRecord &node)
{
    if (!node.is_object())
        return kUnmeasuredRttMs;
    auto it = node.find("_probe_ms");
    if (it == node.end() || !isNumber(*it))
        return kUnmeasuredRttMs;
    const auto value = integerOf(*it);
    if (!value || *value < 0)
        return kUnmeasuredRttMs;
    return *value;
}

// Taken by value so that the node can be moved out. A node that is not an object leaves the record
// with an empty one, which loadStored then skips for want of a server.
NodeHealthRecord NodeHealthVault::healthRecordFromJson(Json map)
{
    NodeHealthRecord record;
    if (!map.is_object())
        return record;
    if (auto it = map.find("node"); it != map.end() && it->is_object())
        record.node = std::move(*it);
    record.lastSuccessAt = recordField(map, "last_success_at", 0);
    record.successCount = recordField(map, "success_count", 0);
    record.failStreak = recordField(map, "fail_streak", 0);
    record.lastRttMs = recordField(map, "last_rtt_ms", kUnmeasuredRttMs);
    record.cooldownUntil = recordField(map, "cooldown_until", 0);
    return record;
}

// The keys must match those healthRecordFromJson reads; a key renamed on one side only would load
// as its default.
Json NodeHealthVault::healthRecordToJson(const NodeHealthRecord &record)
{
    Json out = Json::object();
    out["node"] = record.node.is_object() ? record.node : Json::object();
    out["last_success_at"] = record.lastSuccessAt;
    out["success_count"] = record.successCount;
    out["fail_streak"] = record.failStreak;
    out["last_rtt_ms"] = record.lastRttMs;
    out["cooldown_until"] = record.cooldownUntil;
    return out;
}

// The pointer reaches into m_regions, so it should be fetched after loading and not kept across
// changes to the list.
NodeHealthVault::Region *NodeHealthVault::findRegion(const std::string &region)
{
    for (auto &[name, records] : m_regions) {
        if (name == region)
            return &records;
    }
    return nullptr;
}

const NodeHealthRecord *NodeHealthVault::findRecord(const std::string &region, const std::string &key) const
{
    return const_cast<NodeHealthVault *>(this)->findMutable(region, key);
}

NodeHealthRecord *NodeHealthVault::findMutable(const std::string &region, const std::string &key)
{
    Region *records = findRegion(region);
    if (!records)
        return nullptr;
    for (auto &[k, record] : *records) {
        if (k == key)
            return &record;
    }
    return nullptr;
}

QCoro::Task<> NodeHealthVault::loadHealthVault()
{
    if (m_loaded)
        co_return;
    // Set before reading: a load that fails is not tried again.
    m_loaded = true;
    loadStored();
    // Also reached when a vault was stored but gave no usable region, for example when its first
    // region was damaged.
    if (m_regions.empty())
        seedFromCachedPool();
}

void NodeHealthVault::loadStored()
{
    auto doc = storedObject(kStoreKey);
    if (!doc)
        return;
    for (auto &[region, value] : doc->items()) {
        if (!value.is_array())
            continue;
        // Collected apart and added only once the whole region has been read, so a region that
        // throws halfway leaves nothing behind.
        Region records;
        try {
            for (auto &item : value) {
                if (!item.is_object())
                    continue;
                // Moved, not copied: the decoded document is thrown away.
                NodeHealthRecord record = healthRecordFromJson(std::move(item));
                if (nodeText(record.node, "server").empty())
                    continue;
                // Keys are not stored; they are rebuilt from the node, and before the record is
                // moved.
                const std::string key = endpointKey(record.node);
                putRecord(records, key, std::move(record));
            }
        } catch (const std::exception &e) {
            // The regions read so far stay; this one and the rest are dropped.
            vlog(kLogTag, QStringLiteral("stored vault damaged in region %1: %2")
                              .arg(qstr(region), QString::fromUtf8(e.what())));
            return;
        }
        trimRegion(records);
        if (!records.empty())
            m_regions.emplace_back(region, std::move(records));
    }
}

// The cached pool holds bare nodes, so each record starts with a latency at most and no successes
// or failures.
void NodeHealthVault::seedFromCachedPool()
{
    auto doc = storedObject(kCachedPoolKey);
    if (!doc)
        return;
    try {
        for (auto &[region, value] : doc->items()) {
            if (!value.is_array())
                continue;
            Region records;
            for (auto &item : value) {
                if (!item.is_object())
                    continue;
                // Key and latency are read before the node is moved out of the item.
                const std::string key = endpointKey(item);
                NodeHealthRecord record;
                record.lastRttMs = nodeLatency(item);
                record.node = std::move(item);
                putRecord(records, key, std::move(record));
            }
            if (!records.empty())
                m_regions.emplace_back(region, std::move(records));
        }
    } catch (const std::exception &e) {
        // Regions seeded before the failure stay in memory but are not written here; a later save
        // includes them.
        vlog(kLogTag, QStringLiteral("seeding from the cached pool stopped: %1").arg(QString::fromUtf8(e.what())));
        return;
    }
    if (!m_regions.empty())
        writeStore();
}

// Writes all regions at once, each as an array of records. A failed save is logged and not passed
// on, so callers carry on with what memory holds.
void NodeHealthVault::writeStore() const
{
    Json out = Json::object();
    for (const auto &[region, records] : m_regions) {
        Json list = Json::array();
        for (const auto &[key, record] : records)
            list.push_back(healthRecordToJson(record));
        out[region] = std::move(list);
    }
    try {
        PreferenceStore::instance().setString(QString::fromLatin1(kStoreKey), qstr(dumpJson(out)));
    } catch (const std::exception &e) {
        // The store keeps its last snapshot; memory keeps the change.
        vlog(kLogTag, QStringLiteral("saving the vault failed: %1").arg(QString::fromUtf8(e.what())));
    }
}

QCoro::Task<> NodeHealthVault::saveHealthVault()
{
    writeStore();
    co_return;
}

QCoro::Task<> NodeHealthVault::recordNodeSuccess(std::string region, std::string key)
{
    if (key.empty())
        co_return;
    // Loading comes before the lookup, since it is what fills the regions the pointer refers to.
    co_await loadHealthVault();
    NodeHealthRecord *record = findMutable(region, key);
    if (!record)
        co_return;
    // One success wipes out the whole failure streak and ends a cooldown at once.
    record->failStreak = 0;
    record->cooldownUntil = 0;
    record->successCount += 1;
    record->lastSuccessAt = Clock::nowMs();
    co_await saveHealthVault();
}

QCoro::Task<> NodeHealthVault::demoteNode(std::string region, std::string key)
{
    if (key.empty())
        co_return;
    co_await loadHealthVault();
    NodeHealthRecord *record = findMutable(region, key);
    if (!record)
        co_return;
    record->failStreak += 1;
    // Each failure from the threshold on restarts the pause from now; pauses do not add up.
    if (record->failStreak >= kCooldownFailStreak)
        record->cooldownUntil = Clock::nowMs() + kCooldownMs;
    // Scraped nodes that never worked are not worth remembering.
    if (nodeText(record->node, "source_type") == "free_scraped" && record->successCount == 0
        && record->failStreak >= kRemovalFailStreak) {
        // After the erase the record pointer must not be used again. The region itself stays, even
        // when empty.
        Region *records = findRegion(region);
        std::erase_if(*records, [&key](const auto &entry) { return entry.first == key; });
    }
    co_await saveHealthVault();
}

QCoro::Task<> NodeHealthVault::mergeProbeResults(std::string region, NodeList nodes)
{
    co_await loadHealthVault();
    Region *records = findRegion(region);
    if (!records) {
        m_regions.emplace_back(region, Region{});
        records = &m_regions.back().second;
    }
    for (const auto &node : nodes) {
        const std::string server = sstr(qstr(nodeText(node, "server")).trimmed());
        if (server.empty())
            continue;
        auto port = node.find("server_port");
        if (port == node.end() || port->is_null())
            continue;
        const std::string key = server + ':' + jsonTextForm(*port);
        const qint64 latency = nodeLatency(node);
        auto known = std::find_if(records->begin(), records->end(), [&key](const auto &e) { return e.first == key; });
        // A known node gets its fresh data while its success and failure history stays. An
        // unmeasured probe keeps the old latency: with 80 stored, a result of 120 replaces it but
        // 9999 does not.
        if (known != records->end()) {
            known->second.node = node;
            if (latency < kUnmeasuredRttMs)
                known->second.lastRttMs = latency;
            continue;
        }
        NodeHealthRecord record;
        record.node = node;
        record.lastRttMs = latency;
        records->emplace_back(key, std::move(record));
    }
    trimRegion(*records);
    co_await saveHealthVault();
}

// Filters by exit mode and exclusions, prefers nodes that are not cooling, and returns copies of
// the nodes, best first.
NodeList NodeHealthVault::healthCandidates(const std::string &region, const QString &exitMode,
                                           const std::set<std::string> &exclude) const
{
    const Region *records = const_cast<NodeHealthVault *>(this)->findRegion(region);
    if (!records || records->empty())
        return {};
    std::vector<const NodeHealthRecord *> matching;
    for (const auto &[key, record] : *records) {
        if (matchesExitMode(record.node, exitMode) && !exclude.contains(endpointKey(record.node)))
            matching.push_back(&record);
    }
    if (matching.empty())
        return {};
    const qint64 now = Clock::nowMs();
    std::vector<const NodeHealthRecord *> ready;
    for (const auto *record : matching) {
        // A cooldown that ends exactly now is over, and the 0 of a node never held back passes
        // too.
        if (record->cooldownUntil <= now)
            ready.push_back(record);
    }
    // With every match cooling, cooling nodes still beat none.
    auto &chosen = ready.empty() ? matching : ready;
    // Sorts pointers, so the stored order is untouched and equal records keep it.
    std::stable_sort(chosen.begin(), chosen.end(), [](const NodeHealthRecord *a, const NodeHealthRecord *b) {
        return compareHealth(*a, *b) < 0;
    });
    NodeList out;
    // The cap matters for a seeded region, which has not been trimmed.
    for (std::size_t i = 0; i < chosen.size() && i < static_cast<std::size_t>(kMaxRecordsPerRegion); ++i)
        out.push_back(chosen[i]->node);
    return out;
}

} // namespace velto
