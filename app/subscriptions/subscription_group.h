#pragma once

#include "app/core/json.h"
#include "app/core/node_record.h"

#include <QString>
#include <optional>

namespace velto {

// A custom subscription group: one fetched from a URL, or the manual group of
// pasted links. Treated as a value: pages change a group by building a new
// record (copyGroupWith or a complete new one) and replacing the list element.
struct SubscriptionGroup {
    QString id;
    QString name = QStringLiteral("Custom");
    QString url;
    bool enabled = true;
    qint64 updatedAtMs = 0;
    NodeList nodes;
    QString userAgent;
    QString customHeadersJson;
    QString aliasRegexFilter;
    bool enableUpdate = true;
    bool autoUpdate = false;
    qint64 autoUpdateIntervalMin = 1440;
    bool allowInsecureHttp = false;
    QString frontProxyAlias;
    QString landingProxyAlias;

    bool operator==(const SubscriptionGroup &) const = default;
};

inline constexpr auto kManualGroupId = "manual_nodes_bucket";
inline constexpr qint64 kMinAutoUpdateIntervalMin = 15;
inline constexpr qint64 kDefaultAutoUpdateIntervalMin = 1440;

// Reads a stored group leniently: absent or mistyped members take their
// defaults, node entries that are not maps are dropped.
SubscriptionGroup subscriptionGroupFromJson(const Json &map);
// The fifteen members in their fixed order.
Json subscriptionGroupToJson(const SubscriptionGroup &group);

// A new record with the given fields replaced and every other one kept.
SubscriptionGroup copyGroupWith(const SubscriptionGroup &group,
                                std::optional<NodeList> nodes = std::nullopt,
                                std::optional<qint64> updatedAtMs = std::nullopt,
                                std::optional<bool> enabled = std::nullopt);

} // namespace velto
