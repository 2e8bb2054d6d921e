#pragma once

#include "app/core/node_record.h"
#include "app/subscriptions/group_changes.h"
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
// The longest one attempt may take from start to parsed nodes, whatever its
// per-step limits allow: a server that drips a byte now and then restarts
// the body's idle limit with every chunk and would hold the fetch (and every
// later group of an update) for as long as it liked.
inline constexpr std::chrono::milliseconds kSubscriptionAttemptDeadline{60'000};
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
inline constexpr auto kSubscriptionTooManyNodesText = "Subscription has too many nodes (more than %1)";

using CustomHeaders = std::vector<std::pair<QString, QString>>;

// The limits of one fetch's attempts: the download's own, how long the local
// proxy is looked for, and the whole attempt's deadline. The application
// fetches with these defaults; tests against a loopback server hand in
// shorter ones instead of waiting for them.
struct SubscriptionFetchLimits {
    SubscriptionDownloadLimits download;
    std::chrono::milliseconds localProxyTest = kLocalProxyTestLimit;
    std::chrono::milliseconds deadline = kSubscriptionAttemptDeadline;
};

// Downloads one subscription and returns its nodes after the alias filter;
// an empty list only when the filter removed every node. Tries each user
// agent in turn (the group's own first), through the engine's local mixed
// proxy on `engineMixedPort` (the mixed port of the engine service's
// session) when something listens there. Fails with VeltoError carrying one of the texts
// above ("Subscription returned HTTP <status>" for the status case).
QCoro::Task<NodeList> fetchSubscription(QString url, QString aliasRegexFilter, bool allowInsecureHttp,
                                        QString customHeadersJson, QString userAgent, int engineMixedPort,
                                        SubscriptionFetchLimits limits = {});

// The group's extra request headers from their JSON object text, in member
// order, a later equal name replacing an earlier one. Not an object: none.
// Malformed JSON fails with "Invalid JSON headers format".
CustomHeaders parseCustomHeaders(const QString &text);

// The user agents one fetch tries, in order; duplicates are kept.
QStringList subscriptionUserAgents(const QString &userAgent);

// Whether a group's automatic update is due at nowMs.
bool subscriptionUpdateDue(const SubscriptionGroup &group, qint64 nowMs);

// Fetches every due group of `store`, one after another, and stores each
// that gave nodes as it arrives. Returns how many were updated. The store
// outlives the update.
QCoro::Task<int> autoUpdateSubscriptions(SubscriptionStore &store, int engineMixedPort,
                                         SubscriptionFetchLimits limits = {});

// The same for the options of a group.
QCoro::Task<NodeList> fetchSubscriptionWith(FetchOptions options, int engineMixedPort,
                                            SubscriptionFetchLimits limits = {});

// Fetches the due groups of `groups`, one after another, and gives their
// nodes with the options each was fetched with; failures and empty results
// only go to the log.
QCoro::Task<std::vector<FetchedGroupNodes>> fetchDueSubscriptions(SubscriptionGroupList groups, qint64 nowMs,
                                                                  int engineMixedPort,
                                                                  SubscriptionFetchLimits limits = {});

// Whether `text` is a subscription URL the fetcher accepts (http or https
// with a host); plain http only with `allowInsecureHttp`. Fails with the
// invalid-URL or insecure-HTTP text. Parsed tolerantly: converter URLs carry
// "|", "{}", "^", spaces and stray "%" in their queries.
QUrl checkedSubscriptionUrl(const QString &text, bool allowInsecureHttp);

// Every URL in a text replaced by "[REDACTED_URL]", for log lines.
QString redactUrls(const QString &text);

} // namespace velto
