#include "app/platform/preference_store.h"

#include "app/platform/background_work.h"
#include "app/platform/log.h"
#include "app/platform/velto_error.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QMutex>
#include <QPromise>
#include <QWaitCondition>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <sys/stat.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace velto {

namespace {

// Values that grow with the user's nodes.
constexpr const char *kLargeKeys[] = {"velto_custom_subscriptions_v1", "velto_cached_nodes_pool",
                                      "velto_node_health_vault_v2"};

// Generations are drawn from one counter for every store of the process, so
// that a decoded copy made from one store is never taken as current in
// another (a test's store after the one before it). A counter, not state:
// nothing reads it but the draw.
std::atomic<quint64> &generationSource()
{
    static std::atomic<quint64> source{0};
    return source;
}

std::unique_ptr<PreferenceStore> &instanceSlot()
{
    static std::unique_ptr<PreferenceStore> slot;
    return slot;
}

QString defaultPath()
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (dir.isEmpty())
        dir = QDir::homePath() + QStringLiteral("/.velto");
    return dir + QStringLiteral("/preferences.json");
}

// Bounds of what a read takes in: the preference file of an older version
// held the whole subscription list inline (16 MB with 50,000 nodes).
constexpr qint64 kMaxPreferenceFileBytes = 256LL * 1024 * 1024;
constexpr qint64 kMaxValueFileBytes = 512LL * 1024 * 1024;
// How long a store being destroyed waits for its value files.
constexpr std::chrono::milliseconds kCloseWaitLimit{10'000};

// Whether anything (a file, a link, even a dangling one, a folder) is at
// `path`: QFile::exists follows links and misses a dangling one.
bool pathTaken(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

[[noreturn]] void wrongType(const QString &key, const char *wanted)
{
    throw VeltoError(QStringLiteral("preference %1 is not a %2").arg(key, QString::fromUtf8(wanted)));
}

} // namespace

// The writes of large values, one queue per file: a worker drains a queue,
// always writing the newest value, while the UI thread only hands values in.
// A value stays here until its file holds it (and for good when its write
// failed), so reads see it meanwhile.
class PreferenceStore::LargeWrites : public std::enable_shared_from_this<LargeWrites> {
public:
    using Outcome = std::shared_ptr<QPromise<QString>>;

    // Nothing: remove the file.
    void submit(const QString &path, std::optional<QByteArray> value, Outcome outcome = {})
    {
        QMutexLocker lock(&m_mutex);
        Queue &queue = m_queues[path];
        queue.next = std::move(value);
        queue.hasNext = true;
        if (outcome)
            queue.waiting.push_back(std::move(outcome));
        if (queue.running)
            return;
        queue.running = true;
        ++m_running;
        auto self = shared_from_this();
        backgroundPool().start([self, path] { self->drain(path); });
    }

    // What memory holds for `path` instead of its file: nothing when the
    // file is current; an empty inner value when the value is removed.
    std::optional<std::optional<QByteArray>> held(const QString &path) const
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_queues.find(path);
        if (it == m_queues.end())
            return std::nullopt;
        const Queue &queue = it->second;
        if (queue.hasNext)
            return queue.next;
        if (queue.running)
            return queue.current;
        if (queue.failed)
            return queue.failed;
        return std::nullopt;
    }

    void forgetFailures()
    {
        QMutexLocker lock(&m_mutex);
        for (auto &[path, queue] : m_queues) {
            queue.failed.reset();
            queue.failure.clear();
        }
    }

    // Hands every value whose write failed to the writer once more; called
    // once the writer is idle (a value being written is the newest).
    int retryFailed()
    {
        std::vector<std::pair<QString, QByteArray>> again;
        {
            QMutexLocker lock(&m_mutex);
            for (const auto &[path, queue] : m_queues) {
                if (queue.failed && !queue.hasNext && !queue.running)
                    again.emplace_back(path, *queue.failed);
            }
        }
        for (auto &[path, value] : again)
            submit(path, std::move(value));
        return int(again.size());
    }

    // Paths whose last write failed, with the failure.
    std::map<QString, QString> failures() const
    {
        QMutexLocker lock(&m_mutex);
        std::map<QString, QString> out;
        for (const auto &[path, queue] : m_queues) {
            if (!queue.failure.isEmpty())
                out.emplace(path, queue.failure);
        }
        return out;
    }

    bool waitIdle(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever))
    {
        QMutexLocker lock(&m_mutex);
        while (m_running > 0) {
            if (!m_idle.wait(&m_mutex, deadline))
                return m_running == 0;
        }
        return true;
    }

private:
    struct Queue {
        bool hasNext = false;
        std::optional<QByteArray> next;
        std::vector<Outcome> waiting;
        bool running = false;
        // The value being written, while `running`.
        std::optional<QByteArray> current;
        // The last value whose write failed, until a later write succeeds.
        std::optional<QByteArray> failed;
        QString failure;
    };

    void drain(const QString &path)
    {
        for (;;) {
            std::optional<QByteArray> value;
            std::vector<Outcome> outcomes;
            {
                QMutexLocker lock(&m_mutex);
                Queue &queue = m_queues[path];
                queue.current.reset();
                if (!queue.hasNext) {
                    queue.running = false;
                    --m_running;
                    m_idle.wakeAll();
                    return;
                }
                value = std::move(queue.next);
                queue.next.reset();
                queue.hasNext = false;
                queue.current = value;
                outcomes.swap(queue.waiting);
            }
            QString failure;
            if (!value) {
                struct stat info {};
                const QByteArray native = QFile::encodeName(path);
                if (::lstat(native.constData(), &info) == 0) {
                    // Only a file of ours goes; a link or a folder there is
                    // not ours to remove.
                    if (!S_ISREG(info.st_mode))
                        failure = QStringLiteral("%1 is not a regular file").arg(QFileInfo(path).fileName());
                    else if (::unlink(native.constData()) != 0)
                        failure = QString::fromLocal8Bit(std::strerror(errno));
                }
            } else {
                failure = StoredFile::write(path, *value);
            }
            if (!failure.isEmpty())
                vlog("PREFS", QStringLiteral("cannot write %1: %2").arg(QFileInfo(path).fileName(), failure));
            {
                QMutexLocker lock(&m_mutex);
                Queue &queue = m_queues[path];
                queue.failure = failure;
                if (failure.isEmpty())
                    queue.failed.reset();
                else if (value)
                    queue.failed = value;
            }
            for (const Outcome &outcome : outcomes) {
                outcome->addResult(failure);
                outcome->finish();
            }
        }
    }

    mutable QMutex m_mutex;
    QWaitCondition m_idle;
    std::map<QString, Queue> m_queues;
    int m_running = 0;
};

PreferenceStore::PreferenceStore(QString filePath)
    : m_path(std::move(filePath)), m_writes(std::make_shared<LargeWrites>())
{
    reload();
}

PreferenceStore::~PreferenceStore()
{
    if (!flushWithin(kCloseWaitLimit))
        vlog("PREFS", QStringLiteral("closing with value files still being written"));
}

bool PreferenceStore::isLargeKey(const QString &key)
{
    for (const char *large : kLargeKeys) {
        if (key == QLatin1String(large))
            return true;
    }
    return false;
}

QString PreferenceStore::largeValuePath(const QString &key) const
{
    return m_path + QStringLiteral(".values/") + key;
}

void PreferenceStore::flush()
{
    m_writes->waitIdle();
}

bool PreferenceStore::flushWithin(std::chrono::milliseconds limit)
{
    return m_writes->waitIdle(QDeadlineTimer(limit.count()));
}

std::optional<QByteArray> PreferenceStore::getLarge(const QString &key) const
{
    LargeSource source = largeSource(key);
    if (source.text)
        return source.text;
    if (source.file.isEmpty())
        return std::nullopt;
    StoredFile::Reading reading = readLargeFile(source.file);
    if (reading.unreadable()) {
        vlog("PREFS", QStringLiteral("cannot read %1: %2").arg(key, reading.failure));
        m_unreadable.insert(key, reading.failure);
        return std::nullopt;
    }
    m_unreadable.remove(key);
    if (!reading.read())
        return std::nullopt;
    return std::move(reading.bytes);
}

PreferenceStore::LargeSource PreferenceStore::largeSource(const QString &key) const
{
    if (auto held = m_writes->held(largeValuePath(key)))
        return LargeSource{*held, {}};
    const bool fileThere = pathTaken(largeValuePath(key));
    if (const auto *v = find(key); v && v->is_string() && !fileThere)
        return LargeSource{QByteArray::fromStdString(v->get<std::string>()), {}}; // still inline
    if (!fileThere)
        return {};
    return LargeSource{std::nullopt, largeValuePath(key)};
}

StoredFile::Reading PreferenceStore::readLargeFile(const QString &path)
{
    return StoredFile::read(path, kMaxValueFileBytes);
}

void PreferenceStore::noteUnreadable(const QString &key, const QString &failure)
{
    m_unreadable.insert(key, failure);
}

void PreferenceStore::noteReadable(const QString &key)
{
    m_unreadable.remove(key);
}

QString PreferenceStore::unreadableFailure(const QString &key) const
{
    return m_unreadable.value(key);
}

QFuture<QString> PreferenceStore::setLarge(const QString &key, QByteArray utf8)
{
    auto outcome = std::make_shared<QPromise<QString>>();
    outcome->start();
    QFuture<QString> result = outcome->future();
    const auto refuse = [&outcome, &result](const QString &failure) {
        outcome->addResult(failure);
        outcome->finish();
        return result;
    };
    if (!isLoaded())
        reload();
    if (!isLoaded())
        return refuse(QStringLiteral("the preference file could not be read (%1)").arg(m_loadFailure));
    if (m_unreadable.contains(key)) {
        // What is stored could not be read: it is not written over. Looked
        // at again here, as the cause may have gone (a descriptor limit, a
        // permission put right).
        const StoredFile::Reading again = readLargeFile(largeValuePath(key));
        if (again.unreadable())
            return refuse(QStringLiteral("the stored value could not be read (%1)").arg(again.failure));
        m_unreadable.remove(key);
    }
    bumpGeneration(key);
    if (const auto it = m_values.find(key.toStdString()); it != m_values.end() && it->is_string())
        m_values.erase(it); // an inline copy left in place is replaced by the value file
    m_writes->submit(largeValuePath(key), std::move(utf8), std::move(outcome));
    return result;
}

bool PreferenceStore::keepAside(const QString &key)
{
    const QString path = largeValuePath(key);
    if (!pathTaken(path))
        return true;
    QString failure;
    const QString aside = StoredFile::keepAside(path, QStringLiteral(".corrupt"), &failure);
    if (aside.isEmpty()) {
        vlog("PREFS", QStringLiteral("cannot keep %1 aside: %2").arg(key, failure));
        m_unreadable.insert(key, QStringLiteral("it could not be decoded nor kept aside (%1)").arg(failure));
        return false;
    }
    vlog("PREFS", QStringLiteral("%1 unreadable, kept as %2").arg(key, QFileInfo(aside).fileName()));
    return true;
}

int PreferenceStore::retryFailedWrites()
{
    return m_writes->retryFailed();
}

QHash<QString, QString> PreferenceStore::failedWrites() const
{
    QHash<QString, QString> out;
    for (const auto &[path, failure] : m_writes->failures())
        out.insert(QFileInfo(path).fileName(), failure);
    return out;
}

void PreferenceStore::bumpGeneration(const QString &key)
{
    m_keyGenerations.insert(key, ++generationSource());
}

void PreferenceStore::moveLargeValuesOut(std::map<QString, QByteArray> inlineValues)
{
    const QString moving = m_path + QStringLiteral(".moving");
    std::vector<std::pair<QString, QByteArray>> toMove;
    for (auto &[key, text] : inlineValues) {
        // A value file is written before an inline copy is dropped: one
        // already there is the newer.
        if (!pathTaken(largeValuePath(key)))
            toMove.emplace_back(key, std::move(text));
    }
    if (toMove.empty()) {
        QFile::remove(moving);
        return;
    }
    // The copy set aside goes once every value it holds is in its file (or
    // replaced by a newer one that is).
    auto remaining = std::make_shared<std::atomic<int>>(int(toMove.size()));
    auto failed = std::make_shared<std::atomic<bool>>(false);
    for (auto &[key, text] : toMove) {
        auto outcome = std::make_shared<QPromise<QString>>();
        outcome->start();
        outcome->future().then(QtFuture::Launch::Sync, [remaining, failed, moving, key](const QString &failure) {
            if (!failure.isEmpty()) {
                failed->store(true);
                vlog("PREFS", QStringLiteral("cannot move %1 out of the preference file: %2").arg(key, failure));
            }
            if (--*remaining == 0 && !failed->load())
                QFile::remove(moving);
        });
        m_writes->submit(largeValuePath(key), std::move(text), std::move(outcome));
    }
}

void PreferenceStore::dropLarge(const QString &key)
{
    if (!isLargeKey(key))
        return;
    m_writes->submit(largeValuePath(key), std::nullopt);
}

PreferenceStore &PreferenceStore::instance()
{
    auto &slot = instanceSlot();
    if (!slot)
        slot = std::make_unique<PreferenceStore>(defaultPath());
    return *slot;
}

void PreferenceStore::useFileForTesting(const QString &filePath)
{
    instanceSlot() = std::make_unique<PreferenceStore>(filePath);
}

void PreferenceStore::reload()
{
    flush();
    m_generation = ++generationSource();
    m_keyGenerations.clear();
    m_values = nlohmann::json::object();
    m_unreadable.clear();
    m_writes->forgetFailures();
    loadFile();
}

namespace {

// The document in `reading`, or nothing when it is not a JSON object.
std::optional<nlohmann::json> parsedDocument(const StoredFile::Reading &reading)
{
    const QByteArray &raw = reading.bytes;
    auto doc = nlohmann::json::parse(raw.constData(), raw.constData() + raw.size(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return std::nullopt;
    return doc;
}

// Takes the large values held inline out of `doc`; a later document's
// value replaces an earlier one's.
bool takeInlineValues(nlohmann::json &doc, std::map<QString, QByteArray> &into)
{
    bool found = false;
    for (const char *name : kLargeKeys) {
        const auto it = doc.find(name);
        if (it == doc.end() || !it->is_string())
            continue;
        into[QString::fromLatin1(name)] = QByteArray::fromStdString(it->get_ref<const std::string &>());
        doc.erase(it);
        found = true;
    }
    return found;
}

} // namespace

void PreferenceStore::loadFile()
{
    m_loadFailure.clear();
    const StoredFile::Reading reading = StoredFile::read(m_path, kMaxPreferenceFileBytes);
    if (reading.unreadable()) {
        // Not "nothing stored": every set is refused until it can be read.
        m_loadFailure = QStringLiteral("%1 %2").arg(QFileInfo(m_path).fileName(), reading.failure);
        vlog("PREFS", QStringLiteral("cannot read the preference file: %1").arg(m_loadFailure));
        return;
    }
    std::optional<nlohmann::json> doc;
    if (reading.read()) {
        doc = parsedDocument(reading);
        if (!doc) {
            // Kept for inspection instead of being overwritten by the next set.
            QString failure;
            const QString aside = StoredFile::keepAside(m_path, QStringLiteral(".corrupt"), &failure);
            if (aside.isEmpty()) {
                m_loadFailure = QStringLiteral("%1 cannot be parsed nor kept aside (%2)")
                                    .arg(QFileInfo(m_path).fileName(), failure);
                vlog("PREFS", m_loadFailure);
                return;
            }
            vlog("PREFS", QStringLiteral("preference file unreadable, kept as %1").arg(aside));
        }
    }

    // An earlier start set the older version's file aside and had not moved
    // every value out of it yet.
    const QString moving = m_path + QStringLiteral(".moving");
    std::map<QString, QByteArray> inlineValues;
    if (pathTaken(moving)) {
        const StoredFile::Reading before = StoredFile::read(moving, kMaxPreferenceFileBytes);
        std::optional<nlohmann::json> beforeDoc = before.read() ? parsedDocument(before) : std::nullopt;
        if (beforeDoc) {
            takeInlineValues(*beforeDoc, inlineValues);
            // Set aside and not replaced yet (the end came between the two).
            if (!reading.read())
                doc = std::move(beforeDoc);
        } else {
            vlog("PREFS", QStringLiteral("cannot read %1: %2")
                              .arg(QFileInfo(moving).fileName(), before.unreadable() ? before.failure
                                                                                     : QStringLiteral("not a document")));
        }
    }
    if (!doc)
        doc = nlohmann::json::object();
    const bool heldInline = takeInlineValues(*doc, inlineValues);
    m_values = std::move(*doc);
    if (heldInline) {
        // The file as the older version wrote it is set aside whole (a rename,
        // nothing rewritten); the small values take its place at once.
        if (::rename(QFile::encodeName(m_path).constData(), QFile::encodeName(moving).constData()) != 0) {
            // Left inline, read from there, as the older version did; the
            // next start tries again.
            vlog("PREFS", QStringLiteral("cannot set the preference file aside: %1")
                              .arg(QString::fromLocal8Bit(std::strerror(errno))));
            for (auto &[key, text] : inlineValues)
                m_values[key.toStdString()] = text.toStdString();
            return;
        }
        try {
            persist(m_values);
        } catch (const VeltoError &e) {
            // The copy set aside holds everything; the next start reads it.
            vlog("PREFS", e.message());
        }
    }
    if (!inlineValues.empty())
        moveLargeValuesOut(std::move(inlineValues));
}

void PreferenceStore::requireLoaded()
{
    if (isLoaded())
        return;
    reload();
    if (!isLoaded())
        throw VeltoError(QStringLiteral("cannot write preferences: the preference file could not be read (%1)")
                             .arg(m_loadFailure));
}

const nlohmann::json *PreferenceStore::find(const QString &key) const
{
    auto it = m_values.find(key.toStdString());
    if (it == m_values.end() || it->is_null())
        return nullptr;
    return &*it;
}

bool PreferenceStore::contains(const QString &key) const
{
    if (isLargeKey(key)) {
        if (auto held = m_writes->held(largeValuePath(key)))
            return held->has_value();
        if (pathTaken(largeValuePath(key)))
            return true;
    }
    return find(key) != nullptr;
}

std::optional<QString> PreferenceStore::getString(const QString &key) const
{
    if (isLargeKey(key)) {
        // The value file wins over anything the preference file holds under
        // the key; a value of another type there is read only without one.
        if (const std::optional<QByteArray> large = getLarge(key))
            return QString::fromUtf8(*large);
        const auto *v = find(key);
        if (!v || v->is_string())
            return std::nullopt;
        wrongType(key, "text");
    }
    const auto *v = find(key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        wrongType(key, "text");
    return QString::fromStdString(v->get<std::string>());
}

std::optional<bool> PreferenceStore::getBool(const QString &key) const
{
    const auto *v = find(key);
    if (!v)
        return std::nullopt;
    if (!v->is_boolean())
        wrongType(key, "bool");
    return v->get<bool>();
}

std::optional<qint64> PreferenceStore::getInt(const QString &key) const
{
    const auto *v = find(key);
    if (!v)
        return std::nullopt;
    if (!v->is_number_integer())
        wrongType(key, "integer");
    return v->get<qint64>();
}

std::optional<double> PreferenceStore::getDouble(const QString &key) const
{
    const auto *v = find(key);
    if (!v)
        return std::nullopt;
    if (!v->is_number())
        wrongType(key, "double");
    return v->get<double>();
}

std::optional<QStringList> PreferenceStore::getStringList(const QString &key) const
{
    const auto *v = find(key);
    if (!v)
        return std::nullopt;
    if (!v->is_array())
        wrongType(key, "text list");
    QStringList out;
    for (const auto &item : *v) {
        if (!item.is_string())
            wrongType(key, "text list");
        out << QString::fromStdString(item.get<std::string>());
    }
    return out;
}

void PreferenceStore::setString(const QString &key, const QString &value)
{
    if (!isLargeKey(key)) {
        set(key, value.toStdString());
        return;
    }
    const QFuture<QString> written = setLarge(key, value.toUtf8());
    // A refusal is known at once and is this call's; the write itself ends
    // later and reports to setLarge's callers.
    if (written.isFinished() && !written.result().isEmpty())
        throw VeltoError(QStringLiteral("cannot write preferences: %1").arg(written.result()));
}

void PreferenceStore::setBool(const QString &key, bool value)
{
    set(key, value);
}

void PreferenceStore::setInt(const QString &key, qint64 value)
{
    set(key, static_cast<std::int64_t>(value));
}

void PreferenceStore::setDouble(const QString &key, double value)
{
    set(key, value);
}

void PreferenceStore::setStringList(const QString &key, const QStringList &value)
{
    auto list = nlohmann::json::array();
    for (const auto &s : value)
        list.push_back(s.toStdString());
    set(key, std::move(list));
}

void PreferenceStore::remove(const QString &key)
{
    requireLoaded();
    if (isLargeKey(key)) {
        bumpGeneration(key);
        dropLarge(key);
    }
    if (!m_values.contains(key.toStdString()))
        return;
    nlohmann::json next = m_values;
    next.erase(key.toStdString());
    persist(next);
    m_values = std::move(next);
    bumpGeneration(key);
}

void PreferenceStore::set(const QString &key, nlohmann::json value)
{
    requireLoaded();
    // A large key given a value of another type keeps it in the file.
    dropLarge(key);
    bumpGeneration(key);
    nlohmann::json next = m_values;
    next[key.toStdString()] = std::move(value);
    persist(next);
    m_values = std::move(next);
}

void PreferenceStore::persist(const nlohmann::json &doc)
{
    // Invalid UTF-8 inside a value must not make the whole file unwritable.
    const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const QString failure = StoredFile::write(m_path, QByteArray::fromRawData(text.data(), qsizetype(text.size())));
    if (!failure.isEmpty()) {
        vlog("PREFS", QStringLiteral("cannot write the preference file: %1").arg(failure));
        throw VeltoError(QStringLiteral("cannot write preferences: %1").arg(failure));
    }
}

} // namespace velto
