#include "app/subscriptions/subscription_store.h"

#include "app/platform/background_work.h"
#include "app/platform/detached.h"
#include "app/platform/log.h"
#include "app/platform/preference_store.h"
#include "app/platform/stored_file.h"
#include "app/platform/velto_error.h"
#include "app/subscriptions/import_text.h"

#include <QCoroFuture>
#include <QDeadlineTimer>
#include <QPromise>
#include <QThread>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace velto {

namespace {

using ListPtr = std::shared_ptr<SubscriptionGroupList>;
using Outcome = std::shared_ptr<QPromise<QString>>;

QString subscriptionsKey()
{
    return QString::fromLatin1(kSubscriptionsKey);
}

quint64 storedGeneration()
{
    return PreferenceStore::instance().generation(subscriptionsKey());
}

struct EncodedList {
    QByteArray text;
    int poolCount = 0;
};

struct DecodedList {
    SubscriptionGroupList groups;
    int poolCount = 0;
    // The text was read but is no list of groups: kept aside (when it came
    // from its file), read as none.
    bool corrupt = false;
    bool fromFile = false;
    // The text could not be read (or decoding it failed): not "no groups".
    QString unreadable;
};

// A change handed in before the first load has ended.
struct WaitingChange {
    SubscriptionChange change;
    // Applied (by quitting, which could not wait for the load's turn).
    bool applied = false;
    QFuture<QString> written;
};

} // namespace

// What the store holds. The list itself is held by its users (pages, a
// change, a save under way); the store only finds it again while it lives,
// so that nobody's leaving keeps tens of megabytes of nodes for nothing.
// Shared with the coroutines and saves under way: a save finishing after the
// store object has gone (quitting, a test's end) still finds it.
struct SubscriptionStoreState {
    // The store object that announces changes; cleared when it goes.
    SubscriptionStore *owner = nullptr;
    std::weak_ptr<SubscriptionGroupList> list;
    // The preference store's generation of the key the list was read from
    // or last saved to; the list is current while it holds or a save of it
    // is under way.
    quint64 generation = 0;
    // The list, kept while a save's text has not reached the preference store.
    ListPtr keptForSave;
    // The custom pool's size for the stored value of `countGeneration`.
    std::optional<int> poolCount;
    quint64 countGeneration = 0;
    // Saves started, and the newest whose text reached the preference store.
    quint64 saveSequence = 0;
    quint64 handedSequence = 0;
    // Encodes not handed over yet, and the outcomes of saves not written yet.
    std::map<quint64, QFuture<EncodedList>> encodings;
    std::map<quint64, Outcome> outcomes;
    // A save asked for while an encode ran: one encode of the list as it is
    // once that one ends stores every change made meanwhile.
    bool saveQueued = false;
    // The first load under way; others wait for it (its failure, empty
    // once the list is held).
    std::shared_ptr<QPromise<QString>> loading;
    // Its decode, and the preference store's generation it read.
    QFuture<DecodedList> decoding;
    quint64 decodingGeneration = 0;
    // Why the last load could not read the stored list.
    QString unreadable;
    // Changes waiting for the first load.
    std::vector<std::shared_ptr<WaitingChange>> waiting;
    // Changes applied to the held list that no save has taken yet.
    bool heldChanged = false;
    // Changes held elsewhere, stored at quit.
    std::map<quint64, SubscriptionChange> unsaved;
    quint64 unsavedSerial = 0;
};

namespace {

using StoreState = SubscriptionStoreState;
using Shared = std::shared_ptr<StoreState>;

bool savePending(const StoreState &s)
{
    return s.saveSequence > s.handedSequence;
}

ListPtr currentList(const StoreState &s)
{
    ListPtr list = s.list.lock();
    if (!list)
        return nullptr;
    if (!savePending(s) && s.generation != storedGeneration())
        return nullptr; // written behind the store's back (tests, a reload)
    return list;
}

// The stored text as UTF-8; a value of another type reads as none.
std::optional<QByteArray> storedBytes()
{
    return PreferenceStore::instance().getLarge(subscriptionsKey());
}

// Where to read it from; a value of another type reads as none.
PreferenceStore::LargeSource storedSource()
{
    return PreferenceStore::instance().largeSource(subscriptionsKey());
}

bool hasValue(const PreferenceStore::LargeSource &source)
{
    return source.text ? !source.text->isEmpty() : !source.file.isEmpty();
}

std::optional<SubscriptionGroupList> tryDecode(std::string_view text)
{
    if (text.empty())
        return SubscriptionGroupList{};
    if (!importtext::jsonDepthWithin(text, importtext::kMaxJsonDepth))
        return std::nullopt;
    Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
    if (!doc.is_array())
        return std::nullopt;
    SubscriptionGroupList groups;
    groups.reserve(doc.size());
    for (auto &element : doc) {
        if (element.is_object())
            groups.push_back(subscriptionGroupFromJson(std::move(element)));
    }
    return groups;
}

std::string encodeToString(const SubscriptionGroupList &groups)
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
    return out;
}

// Started outside the coroutines: a closure built inside a co_await
// expression may be destroyed twice (GCC 12).
QFuture<EncodedList> encodeInBackground(SubscriptionGroupList snapshot)
{
    return runInBackground([snapshot = std::move(snapshot)]() mutable {
        // The snapshot shares the store's node lists; it is let go of here,
        // before the result is reported, so that a change made meanwhile
        // copies no node list for long.
        const SubscriptionGroupList read = std::move(snapshot);
        std::string text = encodeToString(read);
        return EncodedList{QByteArray::fromStdString(text), customPoolCountOf(read)};
    });
}

// The stored text, read on the worker when it is in its file: tens of
// megabytes read on the UI thread held the page's first frame. Whatever
// happens there (out of memory on a huge file included) ends as a result:
// a load that threw never finished, and every later load waited for it.
QFuture<DecodedList> decodeInBackground(PreferenceStore::LargeSource source, bool keepGroups)
{
    return runInBackground([source = std::move(source), keepGroups]() mutable {
        DecodedList decoded;
        try {
            QByteArray stored;
            if (source.text) {
                stored = std::move(*source.text);
            } else {
                StoredFile::Reading reading = PreferenceStore::readLargeFile(source.file);
                if (reading.unreadable()) {
                    decoded.unreadable = reading.failure;
                    return decoded;
                }
                stored = std::move(reading.bytes);
                decoded.fromFile = true;
            }
            source = {};
            std::optional<SubscriptionGroupList> groups =
                tryDecode(std::string_view(stored.constData(), size_t(stored.size())));
            stored = QByteArray();
            if (!groups) {
                decoded.corrupt = true;
                return decoded;
            }
            decoded.poolCount = customPoolCountOf(*groups);
            if (keepGroups)
                decoded.groups = std::move(*groups);
        } catch (const std::bad_alloc &) {
            // Unreadable, not corrupt: with more memory it reads.
            decoded = DecodedList{};
            decoded.unreadable = QStringLiteral("out of memory while reading it");
        } catch (const std::exception &e) {
            decoded = DecodedList{};
            decoded.unreadable = QString::fromUtf8(e.what());
        }
        return decoded;
    });
}

QFuture<NodeList> poolInBackground(SubscriptionGroupList snapshot)
{
    return runInBackground([snapshot = std::move(snapshot)]() mutable {
        const SubscriptionGroupList read = std::move(snapshot);
        return customPoolNodesOf(read);
    });
}

QFuture<int> countInBackground(SubscriptionGroupList snapshot)
{
    return runInBackground([snapshot = std::move(snapshot)]() mutable {
        const SubscriptionGroupList read = std::move(snapshot);
        return customPoolCountOf(read);
    });
}

void rememberCount(StoreState &s, int count, quint64 generation)
{
    s.poolCount = count;
    s.countGeneration = generation;
}

// The stored text is no list of groups: kept aside before a save replaces
// it. False when it could not be (the preference store then refuses saves).
bool keepCorruptAside()
{
    vlog("SUB", QStringLiteral("stored subscriptions are not a list of groups; reading none"));
    return PreferenceStore::instance().keepAside(subscriptionsKey());
}

QString unreadableText(const QString &why)
{
    return QStringLiteral("the stored subscriptions could not be read (%1)").arg(why);
}

// Hands the text of save `sequence` to the preference store, unless a newer
// save's text got there first; the outcomes of the saves it covers follow
// its write.
void handOver(StoreState &s, quint64 sequence)
{
    if (sequence <= s.handedSequence)
        return;
    const auto it = s.encodings.find(sequence);
    if (it == s.encodings.end() || !it->second.isFinished())
        return;
    // A copy shares the text's bytes; taking it would leave the future
    // another awaiter still watches without a result.
    EncodedList encoded = it->second.result();
    s.encodings.erase(s.encodings.begin(), std::next(it));
    s.handedSequence = sequence;
    std::vector<Outcome> covered;
    while (!s.outcomes.empty() && s.outcomes.begin()->first <= sequence) {
        covered.push_back(std::move(s.outcomes.begin()->second));
        s.outcomes.erase(s.outcomes.begin());
    }
    QFuture<QString> written = PreferenceStore::instance().setLarge(subscriptionsKey(), std::move(encoded.text));
    s.generation = storedGeneration();
    rememberCount(s, encoded.poolCount, s.generation);
    if (sequence == s.saveSequence)
        s.keptForSave.reset();
    // Settled on whichever thread ends the write.
    written.then([covered = std::move(covered)](const QString &failure) {
        for (const Outcome &outcome : covered) {
            outcome->addResult(failure);
            outcome->finish();
        }
    });
}

void beginEncode(const Shared &s, quint64 sequence, const ListPtr &list);

// Keeps the store's state to its end: the save is written even when the
// store object has gone meanwhile.
QCoro::Task<> handOverWhenEncoded(Shared s, quint64 sequence, QFuture<EncodedList> encoding)
{
    co_await QFuture<void>(encoding);
    handOver(*s, sequence);
    if (s->saveQueued && s->encodings.empty()) {
        s->saveQueued = false;
        if (s->keptForSave)
            beginEncode(s, s->saveSequence, s->keptForSave);
    }
}

void beginEncode(const Shared &s, quint64 sequence, const ListPtr &list)
{
    // A snapshot of the groups sharing their node lists: the worker reads
    // it while the list goes on changing.
    QFuture<EncodedList> encoding = encodeInBackground(SubscriptionGroupList(*list));
    s->encodings[sequence] = encoding;
    runDetached(handOverWhenEncoded(s, sequence, std::move(encoding)), "SUB");
}

QFuture<QString> startSave(const Shared &shared, const ListPtr &list)
{
    StoreState &s = *shared;
    const quint64 sequence = ++s.saveSequence;
    auto outcome = std::make_shared<QPromise<QString>>();
    outcome->start();
    s.outcomes[sequence] = outcome;
    s.keptForSave = list;
    s.heldChanged = false;
    // Saves made while an encode runs (a burst of merges, each saved) are
    // coalesced: each would encode every group again, the newest text
    // replacing the others anyway.
    if (!s.encodings.empty())
        s.saveQueued = true;
    else
        beginEncode(shared, sequence, list);
    return outcome->future();
}

void announceChange(const StoreState &s)
{
    if (s.owner)
        emit s.owner->changed();
}

// Makes the decoded list the one list.
ListPtr adoptDecoded(StoreState &s, DecodedList decoded, quint64 generation)
{
    auto list = std::make_shared<SubscriptionGroupList>(std::move(decoded.groups));
    s.list = list;
    s.generation = generation;
    s.unreadable.clear();
    PreferenceStore::instance().noteReadable(subscriptionsKey());
    rememberCount(s, decoded.poolCount, generation);
    return list;
}

// Settles a load's waiters however its coroutine ends, destroyed included.
struct LoadSettler {
    Shared state;
    std::shared_ptr<QPromise<QString>> promise;
    QString failure = QStringLiteral("the load was abandoned");
    ~LoadSettler()
    {
        StoreState &s = *state;
        if (s.loading == promise) {
            s.loading.reset();
            s.decoding = {};
        }
        promise->addResult(failure);
        promise->finish();
    }
};

// The state is held by value across every wait.
QCoro::Task<ListPtr> holdList(Shared s)
{
    for (;;) {
        if (ListPtr list = currentList(*s))
            co_return list;
        if (s->loading) {
            QFuture<QString> loaded = s->loading->future();
            co_await QFuture<void>(loaded);
            const QString failure = loaded.resultCount() > 0 ? loaded.result() : QString();
            if (!failure.isEmpty() && !currentList(*s))
                throw VeltoError(unreadableText(failure));
            continue;
        }
        LoadSettler settler{s, std::make_shared<QPromise<QString>>()};
        settler.promise->start();
        s->loading = settler.promise;
        const quint64 generation = storedGeneration();
        PreferenceStore::LargeSource stored = storedSource();
        DecodedList decoded;
        if (hasValue(stored)) {
            // Reading and decoding tens of megabytes of nodes runs on a worker.
            QFuture<DecodedList> decoding = decodeInBackground(std::move(stored), true);
            s->decoding = decoding;
            s->decodingGeneration = generation;
            stored = {};
            decoded = co_await takenResult(std::move(decoding));
        }
        if (ListPtr list = currentList(*s)) {
            // Quitting adopted the decoded list meanwhile.
            settler.failure.clear();
            co_return list;
        }
        if (storedGeneration() != generation) {
            settler.failure.clear();
            continue; // the value was set while it decoded: read it again
        }
        if (!decoded.unreadable.isEmpty()) {
            vlog("SUB", QStringLiteral("stored subscriptions unreadable: %1").arg(decoded.unreadable));
            s->unreadable = decoded.unreadable;
            PreferenceStore::instance().noteUnreadable(subscriptionsKey(), decoded.unreadable);
            settler.failure = decoded.unreadable;
            announceChange(*s);
            throw VeltoError(unreadableText(decoded.unreadable));
        }
        if (decoded.corrupt && decoded.fromFile)
            keepCorruptAside();
        settler.failure.clear();
        co_return adoptDecoded(*s, std::move(decoded), generation);
    }
}

// The list for quitting, without the event loop: the one held, else the
// first load's decode if it ends within `deadline`.
ListPtr listForQuit(StoreState &s, const QDeadlineTimer &deadline)
{
    if (ListPtr list = currentList(s))
        return list;
    if (!s.loading || !s.decoding.isValid())
        return nullptr;
    const QFuture<DecodedList> decoding = s.decoding;
    while (!decoding.isFinished() && !deadline.hasExpired())
        QThread::msleep(2);
    if (!decoding.isFinished() || decoding.resultCount() == 0 || storedGeneration() != s.decodingGeneration)
        return nullptr;
    DecodedList decoded = decoding.result();
    if (!decoded.unreadable.isEmpty())
        return nullptr;
    if (decoded.corrupt && decoded.fromFile && !keepCorruptAside())
        return nullptr;
    ListPtr list = adoptDecoded(s, std::move(decoded), s.decodingGeneration);
    // Held by the store until the save below has its text.
    s.keptForSave = list;
    return list;
}

QFuture<QString> failedWrite(const QString &failure)
{
    QPromise<QString> promise;
    promise.start();
    promise.addResult(failure);
    promise.finish();
    return promise.future();
}

QCoro::Task<std::shared_ptr<const SubscriptionGroupList>> holdConst(Shared s)
{
    ListPtr list = co_await holdList(std::move(s));
    co_return std::shared_ptr<const SubscriptionGroupList>(std::move(list));
}

QCoro::Task<QFuture<QString>> applyChange(Shared s, SubscriptionChange change)
{
    // A change made while the list still loads waits for it: applied to the
    // empty list it would have replaced every stored group. Quitting in that
    // window applies it itself.
    auto waiting = std::make_shared<WaitingChange>();
    waiting->change = std::move(change);
    s->waiting.push_back(waiting);
    const auto leave = [&s, &waiting] {
        auto &all = s->waiting;
        all.erase(std::remove(all.begin(), all.end(), waiting), all.end());
    };
    ListPtr list;
    try {
        list = co_await holdList(s);
    } catch (const VeltoError &e) {
        leave();
        co_return failedWrite(e.message());
    }
    leave();
    if (waiting->applied)
        co_return waiting->written;
    waiting->change(*list);
    QFuture<QString> written = startSave(s, list);
    announceChange(*s);
    co_return written;
}

QCoro::Task<QFuture<QString>> saveHeld(Shared s)
{
    // Nothing changes here: the changes this save stores were announced as
    // they were applied. Announcing again made every page redraw the whole
    // list (all cards, the counts over every node, the manual rows) once
    // per save.
    const ListPtr list = co_await holdList(s);
    co_return startSave(s, list);
}

QCoro::Task<SubscriptionGroupList> copyOfList(Shared s)
{
    const ListPtr list = co_await holdList(std::move(s));
    co_return SubscriptionGroupList(*list);
}

QCoro::Task<> replaceList(Shared s, SubscriptionGroupList groups)
{
    auto replacement = std::make_shared<SubscriptionGroupList>(std::move(groups));
    SubscriptionChange edit = [replacement](SubscriptionGroupList &list) { list = std::move(*replacement); };
    QCoro::Task<QFuture<QString>> applying = applyChange(std::move(s), std::move(edit));
    QFuture<QString> written = co_await applying;
    co_await writtenOrThrow(std::move(written));
}

QCoro::Task<NodeList> poolNodes(Shared s)
{
    const ListPtr list = co_await holdList(std::move(s));
    QFuture<NodeList> pooling = poolInBackground(SubscriptionGroupList(*list));
    NodeList pool = co_await takenResult(std::move(pooling));
    co_return pool;
}

QCoro::Task<int> poolCount(Shared s)
{
    if (!savePending(*s) && s->poolCount && s->countGeneration == storedGeneration())
        co_return *s->poolCount;
    if (const ListPtr list = currentList(*s)) {
        QFuture<int> counting = countInBackground(SubscriptionGroupList(*list));
        const int count = co_await takenResult(std::move(counting));
        co_return count;
    }
    // Counted while decoding; the decoded groups are let go of on the worker.
    const quint64 generation = storedGeneration();
    PreferenceStore::LargeSource stored = storedSource();
    if (!hasValue(stored)) {
        rememberCount(*s, 0, generation);
        co_return 0;
    }
    QFuture<DecodedList> decoding = decodeInBackground(std::move(stored), false);
    stored = {};
    const DecodedList decoded = co_await takenResult(std::move(decoding));
    // The release thread gives what the decode freed back to the system.
    releaseInBackground([] {});
    if (!decoded.unreadable.isEmpty())
        throw VeltoError(unreadableText(decoded.unreadable));
    if (storedGeneration() == generation && !decoded.corrupt)
        rememberCount(*s, decoded.poolCount, generation);
    co_return decoded.poolCount;
}

} // namespace

SubscriptionGroupList decodeSubscriptions(const QString &stored)
{
    const std::string text = stored.toStdString();
    std::optional<SubscriptionGroupList> groups = tryDecode(text);
    if (!groups) {
        vlog("SUB", QStringLiteral("stored subscriptions are unreadable; reading none"));
        return {};
    }
    return std::move(*groups);
}

QString encodeSubscriptions(const SubscriptionGroupList &groups)
{
    return QString::fromStdString(encodeToString(groups));
}

SubscriptionStore::SubscriptionStore(QObject *parent)
    : QObject(parent), m_state(std::make_shared<SubscriptionStoreState>())
{
    m_state->owner = this;
}

SubscriptionStore::~SubscriptionStore()
{
    // Saves and loads still under way keep the state; nothing announces.
    m_state->owner = nullptr;
}

QCoro::Task<std::shared_ptr<const SubscriptionGroupList>> SubscriptionStore::holdSubscriptions()
{
    return holdConst(m_state);
}

bool SubscriptionStore::subscriptionsLoaded() const
{
    return currentList(*m_state) != nullptr;
}

QString SubscriptionStore::subscriptionsUnreadable() const
{
    return currentList(*m_state) ? QString() : m_state->unreadable;
}

QCoro::Task<QFuture<QString>> SubscriptionStore::changeSubscriptions(SubscriptionChange change)
{
    return applyChange(m_state, std::move(change));
}

bool SubscriptionStore::changeHeldSubscriptions(const SubscriptionChange &change)
{
    const ListPtr list = currentList(*m_state);
    if (!list)
        return false;
    change(*list);
    m_state->heldChanged = true;
    announceChange(*m_state);
    return true;
}

QCoro::Task<QFuture<QString>> SubscriptionStore::saveHeldSubscriptions()
{
    return saveHeld(m_state);
}

QCoro::Task<> writtenOrThrow(QFuture<QString> written)
{
    co_await QFuture<void>(written);
    const QString failure = written.resultCount() > 0 ? written.result() : QString();
    if (!failure.isEmpty())
        throw VeltoError(QStringLiteral("cannot save subscriptions: %1").arg(failure));
}

QCoro::Task<SubscriptionGroupList> SubscriptionStore::loadSubscriptions()
{
    return copyOfList(m_state);
}

QCoro::Task<> SubscriptionStore::saveSubscriptions(SubscriptionGroupList groups)
{
    return replaceList(m_state, std::move(groups));
}

PendingWritesReport SubscriptionStore::finishPendingWrites(std::chrono::milliseconds limit)
{
    QDeadlineTimer deadline(limit.count());
    PendingWritesReport report;
    StoreState &s = *m_state;
    const auto fail = [&report](const QString &what) {
        report.written = false;
        report.failures << what;
        vlog("SUB", QStringLiteral("quitting: %1").arg(what));
    };

    // Changes handed in that wait for the first load, and changes held
    // elsewhere: both need the list.
    const bool waitingChanges = std::any_of(s.waiting.begin(), s.waiting.end(),
                                            [](const auto &w) { return !w->applied; });
    if (waitingChanges || !s.unsaved.empty()) {
        if (ListPtr list = listForQuit(s, deadline)) {
            for (const std::shared_ptr<WaitingChange> &waiting : s.waiting) {
                if (waiting->applied)
                    continue;
                waiting->change(*list);
                waiting->applied = true;
            }
            for (const auto &[id, change] : s.unsaved)
                change(*list);
            const QFuture<QString> written = startSave(m_state, list);
            for (const std::shared_ptr<WaitingChange> &waiting : s.waiting)
                waiting->written = written;
        } else {
            fail(s.unreadable.isEmpty() ? QStringLiteral("changes waiting for the list to load were not stored")
                                        : unreadableText(s.unreadable));
        }
    }
    // Merged or changed without a save yet (the automatic update's burst).
    if (s.heldChanged) {
        if (ListPtr list = currentList(s))
            startSave(m_state, list);
    }

    if (savePending(s)) {
        // The newest save's text is awaited; past the limit the newest one
        // already encoded is written instead.
        const auto awaitNewest = [&s, &deadline] {
            if (s.encodings.empty())
                return;
            const QFuture<EncodedList> newest = s.encodings.rbegin()->second;
            while (!newest.isFinished() && !deadline.hasExpired())
                QThread::msleep(2);
        };
        awaitNewest();
        if (s.saveQueued && s.keptForSave) {
            // The save coalesced behind the one just awaited.
            s.saveQueued = false;
            beginEncode(m_state, s.saveSequence, s.keptForSave);
            awaitNewest();
        }
        for (auto it = s.encodings.rbegin(); it != s.encodings.rend(); ++it) {
            if (it->second.isFinished()) {
                handOver(s, it->first);
                break;
            }
        }
    }
    PreferenceStore &prefs = PreferenceStore::instance();
    const auto remaining = [&deadline] {
        return std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
    };
    bool flushed = prefs.flushWithin(remaining());
    // A write that failed before (a full disk) is tried once more: room may
    // have been made since.
    if (flushed && !prefs.failedWrites().isEmpty() && prefs.retryFailedWrites() > 0)
        flushed = prefs.flushWithin(remaining());
    if (!flushed)
        fail(QStringLiteral("values still being written at the time limit"));
    const QHash<QString, QString> failed = prefs.failedWrites();
    for (auto it = failed.begin(); it != failed.end(); ++it)
        fail(QStringLiteral("cannot write %1: %2").arg(it.key(), it.value()));
    if (savePending(s))
        fail(QStringLiteral("subscription changes not encoded at the time limit"));
    return report;
}

UnsavedSubscriptionChange::UnsavedSubscriptionChange(SubscriptionStore &store)
    : m_state(store.m_state), m_id(++store.m_state->unsavedSerial)
{
}

UnsavedSubscriptionChange::~UnsavedSubscriptionChange()
{
    clear();
}

void UnsavedSubscriptionChange::set(SubscriptionChange change)
{
    if (const std::shared_ptr<SubscriptionStoreState> state = m_state.lock())
        state->unsaved[m_id] = std::move(change);
}

void UnsavedSubscriptionChange::clear()
{
    if (const std::shared_ptr<SubscriptionStoreState> state = m_state.lock())
        state->unsaved.erase(m_id);
}

SubscriptionGroupList SubscriptionStore::readStoredSubscriptions() const
{
    if (ListPtr list = currentList(*m_state))
        return *list;
    const std::optional<QByteArray> stored = storedBytes();
    if (!stored)
        return {};
    std::optional<SubscriptionGroupList> groups =
        tryDecode(std::string_view(stored->constData(), size_t(stored->size())));
    return groups ? std::move(*groups) : SubscriptionGroupList{};
}

void SubscriptionStore::writeStoredSubscriptions(const SubscriptionGroupList &groups)
{
    StoreState &s = *m_state;
    ListPtr list = currentList(s);
    if (list)
        *list = groups;
    const quint64 sequence = ++s.saveSequence;
    s.encodings.clear();
    s.saveQueued = false;
    s.handedSequence = sequence;
    s.keptForSave.reset();
    s.heldChanged = false;
    PreferenceStore::instance().setLarge(subscriptionsKey(), QByteArray::fromStdString(encodeToString(groups)));
    s.generation = storedGeneration();
    rememberCount(s, customPoolCountOf(groups), s.generation);
    if (list)
        announceChange(s);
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

int customPoolCountOf(const SubscriptionGroupList &groups)
{
    std::unordered_set<std::string> seen;
    for (const auto &group : groups) {
        if (!group.enabled)
            continue;
        for (const auto &node : group.nodes) {
            if (nodeFlagNotFalse(node, "enabled"))
                seen.insert(nodeKey(node));
        }
    }
    return int(seen.size());
}

QCoro::Task<bool> SubscriptionStore::loadUseCustomPool()
{
    try {
        co_return PreferenceStore::instance().getBool(QString::fromLatin1(kUseCustomPoolKey)).value_or(false);
    } catch (const VeltoError &) {
        co_return false;
    }
}

QCoro::Task<> SubscriptionStore::setUseCustomPool(bool value)
{
    PreferenceStore::instance().setBool(QString::fromLatin1(kUseCustomPoolKey), value);
    co_return;
}

QCoro::Task<NodeList> SubscriptionStore::loadCustomPoolNodes()
{
    return poolNodes(m_state);
}

QCoro::Task<int> SubscriptionStore::loadCustomPoolCount()
{
    return poolCount(m_state);
}

} // namespace velto
