#include "app/subscriptions/subscription_store.h"

#include "app/platform/log.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"
#include "app/subscriptions/import_text.h"

#include <unordered_set>

namespace velto {

SubscriptionGroupList readStoredSubscriptions()
{
    std::optional<QString> stored;
    try {
        stored = PreferenceStore::instance().getString(QString::fromLatin1(kSubscriptionsKey));
    } catch (const VeltoError &) {
        // A value of another type is unreadable stored data, not a store failure.
        vlog("SUB", QStringLiteral("stored subscriptions are not text; reading none"));
        return {};
    }
    if (!stored || stored->isEmpty())
        return {};
    const std::string text = stored->toStdString();
    if (!importtext::jsonDepthWithin(text, importtext::kMaxJsonDepth))
        return {};
    const Json doc = parseJsonLenientNoThrow(text);
    if (!doc.is_array()) {
        vlog("SUB", QStringLiteral("stored subscriptions are unreadable; reading none"));
        return {};
    }
    SubscriptionGroupList groups;
    for (const auto &element : doc) {
        if (element.is_object())
            groups.push_back(subscriptionGroupFromJson(element));
    }
    return groups;
}

void writeStoredSubscriptions(const SubscriptionGroupList &groups)
{
    Json list = Json::array();
    for (const auto &group : groups)
        list.push_back(subscriptionGroupToJson(group));
    PreferenceStore::instance().setString(QString::fromLatin1(kSubscriptionsKey), qstr(dumpJson(list)));
}

NodeList customPoolNodesOf(const SubscriptionGroupList &groups)
{
    NodeList pool;
    std::unordered_set<std::string> seen;
    for (const auto &group : groups) {
        if (!group.enabled)
            continue;
        for (const auto &node : group.nodes) {
            if (!nodeFlagNotFalse(node, "enabled"))
                continue;
            if (seen.insert(nodeKey(node)).second)
                pool.push_back(node);
        }
    }
    return pool;
}

QCoro::Task<SubscriptionGroupList> loadSubscriptions()
{
    co_return readStoredSubscriptions();
}

QCoro::Task<> saveSubscriptions(SubscriptionGroupList groups)
{
    writeStoredSubscriptions(groups);
    co_return;
}

QCoro::Task<bool> loadUseCustomPool()
{
    try {
        co_return PreferenceStore::instance().getBool(QString::fromLatin1(kUseCustomPoolKey)).value_or(false);
    } catch (const VeltoError &) {
        co_return false;
    }
}

QCoro::Task<> setUseCustomPool(bool value)
{
    PreferenceStore::instance().setBool(QString::fromLatin1(kUseCustomPoolKey), value);
    co_return;
}

QCoro::Task<NodeList> loadCustomPoolNodes()
{
    co_return customPoolNodesOf(readStoredSubscriptions());
}

} // namespace velto
