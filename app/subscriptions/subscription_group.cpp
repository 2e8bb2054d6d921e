/*
 * Reads and writes subscription groups as JSON and picks the thread on which a shared node list is
 * freed. The readers look up each field by itself through small helpers, so one bad member costs
 * only its own default. The rvalue reader lifts the nodes out of the document, lets the const
 * reader fill the other fields, then attaches the list. Copies of a group keep pointing at one
 * node list until GroupNodes::edit() separates them.
 */
#include "app/subscriptions/subscription_group.h"

#include "app/platform/background_work.h"

#include <QCoreApplication>
#include <QThread>

#include <cmath>
#include <limits>

namespace velto {

namespace {

// Below this a list frees in well under a millisecond where it is dropped.
constexpr size_t kFreeOnWorkerFromNodes = 512;

// Runs as the deleter of the shared pointer, on whichever thread drops the last reference. On the
// application's thread 511 nodes are deleted in place and 512 go to a worker; other threads delete
// directly, as does a program without an application object.
void freeNodeList(const NodeList *list)
{
    const QCoreApplication *app = QCoreApplication::instance();
    if (list->size() < kFreeOnWorkerFromNodes || !app || QThread::currentThread() != app->thread()) {
        delete list;
        return;
    }
    releaseInBackground([list] { delete list; });
}

} // namespace

std::shared_ptr<const NodeList> makeSharedNodeList(NodeList nodes)
{
    // The list is created non-const and only viewed as const, which is what makes the const_cast
    // in GroupNodes::edit() legal.
    return std::shared_ptr<const NodeList>(new NodeList(std::move(nodes)), &freeNodeList);
}

namespace {

// The pointer leads into the map itself, so it is good only while the map lives unchanged. A JSON
// null counts as absent, which lets callers apply their default.
const Json *member(const Json &map, const char *key)
{
    if (!map.is_object())
        return nullptr;
    const auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return nullptr;
    return &*it;
}

QString textOr(const Json &map, const char *key, const QString &fallback = {})
{
    const Json *v = member(map, key);
    return v ? qstr(jsonTextForm(*v)) : fallback;
}

// For switches that default to on: only a literal false turns them off, so 0 or the string "false"
// still reads as true.
bool notFalse(const Json &map, const char *key)
{
    const Json *v = member(map, key);
    return !(v && v->is_boolean() && !v->get<bool>());
}

bool onlyTrue(const Json &map, const char *key)
{
    const Json *v = member(map, key);
    return v && v->is_boolean() && v->get<bool>();
}

// A JSON number truncated towards zero and kept within the 64-bit range.
std::optional<qint64> truncatedNumber(const Json &map, const char *key)
{
    const Json *v = member(map, key);
    if (!v)
        return std::nullopt;
    if (v->is_number_integer())
        return v->get<qint64>();
    if (v->is_number_unsigned())
        return static_cast<qint64>(std::min<unsigned long long>(v->get<unsigned long long>(),
                                                                std::numeric_limits<qint64>::max()));
    if (v->is_number_float()) {
        const double d = std::trunc(v->get<double>());
        if (std::isnan(d))
            return std::nullopt;
        // Casting a double outside the 64-bit range is undefined, so values from 9.2e18, just
        // short of the limit near 9.22e18, are pinned to the end. Infinities end up here too.
        if (d >= 9.2e18)
            return std::numeric_limits<qint64>::max();
        if (d <= -9.2e18)
            return std::numeric_limits<qint64>::min();
        return static_cast<qint64>(d);
    }
    return std::nullopt;
}

} // namespace

SubscriptionGroup subscriptionGroupFromJson(Json &&map)
{
    NodeList list;
    if (map.is_object()) {
        if (auto it = map.find("nodes"); it != map.end() && it->is_array()) {
            list.reserve(it->size());
            // The entries are moved out one by one, then the array becomes null so that the const
            // reader finds no nodes to copy.
            for (auto &node : *it) {
                if (node.is_object())
                    list.push_back(std::move(node));
            }
            *it = nullptr;
        }
    }
    SubscriptionGroup g = subscriptionGroupFromJson(static_cast<const Json &>(map));
    g.nodes = std::move(list);
    return g;
}

SubscriptionGroup subscriptionGroupFromJson(const Json &map)
{
    SubscriptionGroup g;
    g.id = textOr(map, "id");
    g.name = textOr(map, "name", QStringLiteral("Custom"));
    g.url = textOr(map, "url");
    g.enabled = notFalse(map, "enabled");
    g.updatedAtMs = truncatedNumber(map, "updated_at_ms").value_or(0);
    if (const Json *nodes = member(map, "nodes"); nodes && nodes->is_array()) {
        NodeList list;
        list.reserve(nodes->size());
        for (const auto &node : *nodes) {
            if (node.is_object())
                list.push_back(node);
        }
        g.nodes = std::move(list);
    }
    g.userAgent = textOr(map, "user_agent");
    g.customHeadersJson = textOr(map, "custom_headers_json");
    g.aliasRegexFilter = textOr(map, "alias_regex_filter");
    g.enableUpdate = notFalse(map, "enable_update");
    g.autoUpdate = onlyTrue(map, "auto_update");
    // A missing interval becomes 1440, while a stored 5 or a negative number is raised to 15.
    g.autoUpdateIntervalMin = std::max(
        truncatedNumber(map, "auto_update_interval_min").value_or(kDefaultAutoUpdateIntervalMin),
        kMinAutoUpdateIntervalMin);
    g.allowInsecureHttp = onlyTrue(map, "allow_insecure_http");
    g.frontProxyAlias = textOr(map, "front_proxy_alias");
    g.landingProxyAlias = textOr(map, "landing_proxy_alias");
    return g;
}

Json subscriptionGroupToJson(const SubscriptionGroup &g, bool withNodes)
{
    // Starting from an explicit array makes a group without nodes write an empty list instead of
    // null.
    Json nodes = Json::array();
    if (withNodes) {
        for (const auto &node : g.nodes)
            nodes.push_back(node);
    }
    // The keys must match those in subscriptionGroupFromJson; one renamed only here would read
    // back as its default.
    return Json{
        {"id", sstr(g.id)},
        {"name", sstr(g.name)},
        {"url", sstr(g.url)},
        {"enabled", g.enabled},
        {"updated_at_ms", g.updatedAtMs},
        {"nodes", std::move(nodes)},
        {"user_agent", sstr(g.userAgent)},
        {"custom_headers_json", sstr(g.customHeadersJson)},
        {"alias_regex_filter", sstr(g.aliasRegexFilter)},
        {"enable_update", g.enableUpdate},
        {"auto_update", g.autoUpdate},
        {"auto_update_interval_min", g.autoUpdateIntervalMin},
        {"allow_insecure_http", g.allowInsecureHttp},
        {"front_proxy_alias", sstr(g.frontProxyAlias)},
        {"landing_proxy_alias", sstr(g.landingProxyAlias)},
    };
}

// An absent argument keeps the field, whereas an empty GroupNodes clears the nodes.
SubscriptionGroup copyGroupWith(const SubscriptionGroup &group, std::optional<GroupNodes> nodes,
                                std::optional<qint64> updatedAtMs, std::optional<bool> enabled)
{
    SubscriptionGroup copy = group;
    if (nodes)
        copy.nodes = std::move(*nodes);
    if (updatedAtMs)
        copy.updatedAtMs = *updatedAtMs;
    if (enabled)
        copy.enabled = *enabled;
    return copy;
}

} // namespace velto
