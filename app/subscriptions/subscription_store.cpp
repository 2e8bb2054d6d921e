#include "app/subscriptions/subscription_store.h"

#include "app/platform/background_work.h"
#include "app/platform/log.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"
#include "app/subscriptions/import_text.h"

#include <QCoroFuture>

#include <memory>
#include <unordered_set>

namespace velto {

namespace {

// The list as last saved or loaded in this process, with the store
// generation it belongs to: the pages and the loader read it without
// decoding the stored text again, and a save still being encoded is seen
// by the next load. Node lists are shared, so handing out a copy copies no
// node.
struct StoredListCache {
    std::shared_ptr<const SubscriptionGroupList> list;
    quint64 generation = 0;
    // Saves started; the newest one writes, an older one finishing late
    // drops its text.
    quint64 saveSequence = 0;
    quint64 encodingSequence = 0;
};

StoredListCache &cache()
{
    static StoredListCache c;
    return c;
}

std::optional<SubscriptionGroupList> cachedList()
{
    const StoredListCache &c = cache();
    if (!c.list)
        return std::nullopt;
    const bool encoding = c.encodingSequence != 0 && c.encodingSequence == c.saveSequence;
    if (!encoding && c.generation != PreferenceStore::instance().generation(QString::fromLatin1(kSubscriptionsKey)))
        return std::nullopt;
    return *c.list;
}

std::optional<QString> storedText()
{
    try {
        return PreferenceStore::instance().getString(QString::fromLatin1(kSubscriptionsKey));
    } catch (const VeltoError &) {
        // A value of another type is unreadable stored data, not a store failure.
        vlog("SUB", QStringLiteral("stored subscriptions are not text; reading none"));
        return std::nullopt;
    }
}

void remember(SubscriptionGroupList list, quint64 generation)
{
    cache().list = std::make_shared<const SubscriptionGroupList>(std::move(list));
    cache().generation = generation;
}

// The list with node lists of its own, not shared with `groups`: the store
// keeps such a copy, made on a worker, so that a page holding the list it
// saved or loaded is its only holder and changes a node in place instead of
// copying a whole group's nodes on the UI thread.
SubscriptionGroupList withOwnNodes(const SubscriptionGroupList &groups)
{
    SubscriptionGroupList copy = groups;
    for (SubscriptionGroup &group : copy)
        group.nodes = GroupNodes(NodeList(group.nodes.list()));
    return copy;
}

struct EncodedList {
    QString text;
    std::shared_ptr<const SubscriptionGroupList> kept;
};

struct DecodedList {
    SubscriptionGroupList groups;
    std::shared_ptr<const SubscriptionGroupList> kept;
};

// Started outside the coroutine: a closure built inside a co_await
// expression may be destroyed twice (GCC 12).
QFuture<EncodedList> encodeInBackground(std::shared_ptr<const SubscriptionGroupList> list);
QFuture<DecodedList> decodeInBackground(QString stored);

} // namespace

SubscriptionGroupList decodeSubscriptions(const QString &stored)
{
    if (stored.isEmpty())
        return {};
    const std::string text = stored.toStdString();
    if (!importtext::jsonDepthWithin(text, importtext::kMaxJsonDepth))
        return {};
    Json doc = parseJsonLenientNoThrow(text);
    if (!doc.is_array()) {
        vlog("SUB", QStringLiteral("stored subscriptions are unreadable; reading none"));
        return {};
    }
    SubscriptionGroupList groups;
    groups.reserve(doc.size());
    for (auto &element : doc) {
        if (element.is_object())
            groups.push_back(subscriptionGroupFromJson(std::move(element)));
    }
    return groups;
}

QString encodeSubscriptions(const SubscriptionGroupList &groups)
{
    // Written member by member instead of building one JSON tree of every
    // node first: the text is the same as the tree's compact form.
    std::string out = "[";
    for (size_t g = 0; g < groups.size(); ++g) {
        if (g)
            out += ',';
        Json head = subscriptionGroupToJson(groups[g], false);
        std::string text = dumpJson(head);
        // "nodes" is written where the record puts it.
        const std::string marker = "\"nodes\":[]";
        const size_t at = text.find(marker);
        out.append(text, 0, at + marker.size() - 1);
        const NodeList &nodes = groups[g].nodes;
        for (size_t k = 0; k < nodes.size(); ++k) {
            if (k)
                out += ',';
            out += dumpJson(nodes[k]);
        }
        out.append(text, at + marker.size() - 1, std::string::npos);
    }
    out += ']';
    return QString::fromStdString(out);
}

namespace {

QFuture<EncodedList> encodeInBackground(std::shared_ptr<const SubscriptionGroupList> list)
{
    return runInBackground([list = std::move(list)]() mutable {
        // The saver's list is let go of here, before the result is reported:
        // a closure kept until the task is deleted would share the page's
        // node lists a moment longer.
        const std::shared_ptr<const SubscriptionGroupList> read = std::move(list);
        return EncodedList{encodeSubscriptions(*read),
                           std::make_shared<const SubscriptionGroupList>(withOwnNodes(*read))};
    });
}

QFuture<DecodedList> decodeInBackground(QString stored)
{
    return runInBackground([stored = std::move(stored)] {
        SubscriptionGroupList groups = decodeSubscriptions(stored);
        auto kept = std::make_shared<const SubscriptionGroupList>(withOwnNodes(groups));
        return DecodedList{std::move(groups), std::move(kept)};
    });
}

} // namespace

SubscriptionGroupList readStoredSubscriptions()
{
    if (auto cached = cachedList())
        return std::move(*cached);
    const quint64 generation = PreferenceStore::instance().generation(QString::fromLatin1(kSubscriptionsKey));
    const std::optional<QString> stored = storedText();
    SubscriptionGroupList groups = stored ? decodeSubscriptions(*stored) : SubscriptionGroupList{};
    remember(groups, generation);
    return groups;
}

void writeStoredSubscriptions(const SubscriptionGroupList &groups)
{
    ++cache().saveSequence;
    cache().encodingSequence = 0;
    PreferenceStore::instance().setString(QString::fromLatin1(kSubscriptionsKey), encodeSubscriptions(groups));
    remember(groups, PreferenceStore::instance().generation(QString::fromLatin1(kSubscriptionsKey)));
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
    if (auto cached = cachedList())
        co_return std::move(*cached);
    const quint64 generation = PreferenceStore::instance().generation(QString::fromLatin1(kSubscriptionsKey));
    const std::optional<QString> stored = storedText();
    if (!stored || stored->isEmpty())
        co_return SubscriptionGroupList{};
    // Decoding tens of megabytes of nodes runs on a worker thread.
    QFuture<DecodedList> decoding = decodeInBackground(*stored);
    DecodedList decoded = co_await takenResult(std::move(decoding));
    // A save that came in meanwhile is newer than what was decoded.
    if (auto cached = cachedList())
        co_return std::move(*cached);
    if (PreferenceStore::instance().generation(QString::fromLatin1(kSubscriptionsKey)) == generation) {
        cache().list = std::move(decoded.kept);
        cache().generation = generation;
    }
    co_return std::move(decoded.groups);
}

QCoro::Task<> saveSubscriptions(SubscriptionGroupList groups)
{
    StoredListCache &c = cache();
    const quint64 sequence = ++c.saveSequence;
    c.encodingSequence = sequence;
    // Loads from now on see this list, while its text is made on a worker
    // thread (node lists are shared, so the worker's copy costs nothing).
    c.list = std::make_shared<const SubscriptionGroupList>(std::move(groups));
    const std::shared_ptr<const SubscriptionGroupList> list = c.list;
    QFuture<EncodedList> encoding = encodeInBackground(list);
    EncodedList encoded = co_await takenResult(std::move(encoding));
    if (cache().saveSequence != sequence)
        co_return; // a newer save writes its own list
    cache().encodingSequence = 0;
    // From now on loads share the store's own copy, not the saver's lists.
    cache().list = std::move(encoded.kept);
    PreferenceStore::instance().setString(QString::fromLatin1(kSubscriptionsKey), encoded.text);
    cache().generation = PreferenceStore::instance().generation(QString::fromLatin1(kSubscriptionsKey));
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
    const SubscriptionGroupList groups = co_await loadSubscriptions();
    co_return customPoolNodesOf(groups);
}

} // namespace velto
