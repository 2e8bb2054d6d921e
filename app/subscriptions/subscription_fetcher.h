#pragma once

#include "app/core/node_record.h"
#include "app/subscriptions/subscription_download.h"
#include "app/subscriptions/subscription_store.h"

#include <QString>
#include <QCoroTask>
#include <array>
#include <chrono>
#include <utility>
#include <vector>

namespace velto {

// Tried in this order after the group's own user agent: subscription
// servers often answer differently per client.
inline constexpr std::array<const char *, 3> kBuiltInSubscriptionUserAgents{
    "VeltoClient/1.1 (sing-box)", "v2rayN/6.0", "clash.meta"};
// How long an attempt looks for the engine's local mixed proxy before going
// direct.
inline constexpr std::chrono::milliseconds kLocalProxyTestLimit{250};
// Automatic updates never run more often than this, whatever a record says.
inline constexpr qint64 kAutoUpdateFloorMinutes = 15;
inline constexpr qint64 kMsPerMinute = 60'000;

inline constexpr auto kSubscriptionInvalidUrlText =
    "Invalid subscription URL (must start with http:// or https://)";
inline constexpr auto kSubscriptionInsecureHttpText =
    "Insecure HTTP URL blocked (enable \"Allow insecure HTTP\" or use HTTPS)";
inline constexpr auto kSubscriptionFetchFailedText =
    "Subscription fetch failed (if blocked locally, connect Velto Free Pool first and retry)";
inline constexpr auto kSubscriptionHttpStatusText = "Subscription returned HTTP ";
inline constexpr auto kInvalidHeadersText = "Invalid JSON headers format";

using CustomHeaders = std::vector<std::pair<QString, QString>>;

// Downloads one subscription and returns its nodes after the alias filter;
// an empty list only when the filter removed every node. Tries each user
// agent in turn (the group's own first), through the engine's local mixed
// proxy when it listens. Fails with VeltoError carrying one of the texts
// above ("Subscription returned HTTP <status>" for the status case).
QCoro::Task<NodeList> fetchSubscription(QString url, QString aliasRegexFilter, bool allowInsecureHttp,
                                        QString customHeadersJson, QString userAgent);

// The group's extra request headers from their JSON object text, in member
// order, a later equal name replacing an earlier one. Not an object: none.
// Malformed JSON fails with "Invalid JSON headers format".
CustomHeaders parseCustomHeaders(const QString &text);

// The user agents one fetch tries, in order; duplicates are kept.
QStringList subscriptionUserAgents(const QString &userAgent);

// Whether a group's automatic update is due at nowMs.
bool subscriptionUpdateDue(const SubscriptionGroup &group, qint64 nowMs);

// Fetches every due group, one after another, and stores those that gave
// nodes. Returns how many were updated.
QCoro::Task<int> autoUpdateSubscriptions();

// Fetched nodes for the group with `id`, fetched from `url` at `fetchedAtMs`.
struct FetchedGroupNodes {
    QString id;
    QString url;
    NodeList nodes;
    qint64 fetchedAtMs = 0;
};

// Puts fetched nodes into a freshly loaded list: each goes into the group of
// the same id, which keeps every other field as it is now stored, so an edit
// saved while the fetch ran survives. A group deleted meanwhile stays
// deleted, and one whose URL was changed meanwhile keeps its own nodes.
// Returns how many groups took their nodes.
int mergeFetchedNodes(SubscriptionGroupList &stored, const std::vector<FetchedGroupNodes> &fetched);

// Every URL in a text replaced by "[REDACTED_URL]", for log lines.
QString redactUrls(const QString &text);

// Tests shorten the attempt limits instead of waiting for them.
void setSubscriptionLimitsForTesting(SubscriptionDownloadLimits limits,
                                     std::chrono::milliseconds localProxyTest = kLocalProxyTestLimit);
void resetSubscriptionLimitsForTesting();

} // namespace velto
