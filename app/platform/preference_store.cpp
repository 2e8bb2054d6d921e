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
#include <QSaveFile>
#include <QStandardPaths>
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

// Creates the missing folders of path, each readable by this user only: the
// file may hold credentials whenever the credential store is unavailable.
// Folders that already exist are left as they are (they may be shared ones).
bool makePrivateFolders(const QString &path)
{
    QStringList missing;
    QString current = QDir::cleanPath(path);
    while (!current.isEmpty() && !QFileInfo::exists(current)) {
        missing.prepend(current);
        const QString parent = QFileInfo(current).absolutePath();
        if (parent == current)
            break;
        current = parent;
    }
    for (const QString &folder : missing) {
        if (!QDir().mkdir(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)
            && !QFileInfo(folder).isDir())
            return false;
    }
    return true;
}

// Writes `text` to `path` atomically (a crash leaves the old file or the
// new one), readable by this user only.
QString writeValueFile(const QString &path, const QByteArray &bytes)
{
    makePrivateFolders(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return file.errorString();
    errno = 0;
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        // Qt reports a full disk or a file size limit as an unknown error;
        // the system's own text says which.
        const int cause = errno;
        return cause != 0 ? QString::fromLocal8Bit(std::strerror(cause)) : file.errorString();
    }
    return {};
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
        for (auto &[path, queue] : m_queues)
            queue.failed.reset();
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
                if (QFile::exists(path) && !QFile::remove(path))
                    failure = QStringLiteral("cannot remove %1").arg(QFileInfo(path).fileName());
            } else {
                failure = writeValueFile(path, *value);
            }
            if (!failure.isEmpty())
                vlog("PREFS", QStringLiteral("cannot write %1: %2").arg(QFileInfo(path).fileName(), failure));
            {
                QMutexLocker lock(&m_mutex);
                Queue &queue = m_queues[path];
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
    flush();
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
    return readLargeFile(source.file);
}

PreferenceStore::LargeSource PreferenceStore::largeSource(const QString &key) const
{
    if (auto held = m_writes->held(largeValuePath(key)))
        return LargeSource{*held, {}};
    if (const auto *v = find(key); v && v->is_string())
        return LargeSource{QByteArray::fromStdString(v->get<std::string>()), {}}; // inline, not moved out yet
    if (find(key) || !QFile::exists(largeValuePath(key)))
        return {};
    return LargeSource{std::nullopt, largeValuePath(key)};
}

std::optional<QByteArray> PreferenceStore::readLargeFile(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly)) {
        vlog("PREFS", QStringLiteral("cannot read %1: %2").arg(QFileInfo(path).fileName(), file.errorString()));
        return std::nullopt;
    }
    return file.readAll();
}

QFuture<QString> PreferenceStore::setLarge(const QString &key, QByteArray utf8)
{
    auto outcome = std::make_shared<QPromise<QString>>();
    outcome->start();
    QFuture<QString> result = outcome->future();
    if (m_values.contains(key.toStdString())) {
        // Still inline (its move out failed on load): the value file comes
        // first, written here, and only then does the inline copy go.
        bumpGeneration(key);
        outcome->addResult(moveInlineOut(key, utf8));
        outcome->finish();
        return result;
    }
    bumpGeneration(key);
    m_writes->submit(largeValuePath(key), std::move(utf8), std::move(outcome));
    return result;
}

bool PreferenceStore::keepAside(const QString &key)
{
    const QString path = largeValuePath(key);
    if (!QFile::exists(path))
        return false;
    const QString aside = path + QStringLiteral(".corrupt");
    QFile::remove(aside);
    if (!QFile::rename(path, aside)) {
        vlog("PREFS", QStringLiteral("cannot move %1 aside").arg(key));
        return false;
    }
    vlog("PREFS", QStringLiteral("%1 unreadable, moved to %2").arg(key, QFileInfo(aside).fileName()));
    return true;
}

QString PreferenceStore::moveInlineOut(const QString &key, const QByteArray &utf8)
{
    const QString failure = writeValueFile(largeValuePath(key), utf8);
    if (!failure.isEmpty()) {
        vlog("PREFS", QStringLiteral("cannot write %1: %2").arg(key, failure));
        return failure;
    }
    nlohmann::json next = m_values;
    next.erase(key.toStdString());
    m_values = std::move(next);
    try {
        persist(m_values);
    } catch (const VeltoError &e) {
        // The value file is written and wins over the stale inline copy on
        // the next load.
        vlog("PREFS", e.message());
    }
    return {};
}

void PreferenceStore::bumpGeneration(const QString &key)
{
    m_keyGenerations.insert(key, ++generationSource());
}

void PreferenceStore::loadLargeValues()
{
    bool moved = false;
    for (const char *name : kLargeKeys) {
        const QString key = QString::fromLatin1(name);
        const auto inline_ = m_values.find(name);
        if (inline_ == m_values.end() || !inline_->is_string())
            continue;
        // Written by an older version into the preference file. A value file
        // already there is newer (it is written before an inline copy is
        // dropped); otherwise the value file is written first, and the
        // inline copy leaves the preference file only once it holds it.
        if (!QFile::exists(largeValuePath(key))) {
            const QString failure =
                writeValueFile(largeValuePath(key), QByteArray::fromStdString(inline_->get<std::string>()));
            if (!failure.isEmpty()) {
                vlog("PREFS", QStringLiteral("cannot move %1 out of the preference file: %2").arg(key, failure));
                continue;
            }
        }
        m_values.erase(name);
        moved = true;
    }
    if (moved) {
        try {
            persist(m_values);
        } catch (const VeltoError &e) {
            vlog("PREFS", e.message());
        }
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
    m_writes->forgetFailures();
    loadFile();
    loadLargeValues();
}

void PreferenceStore::loadFile()
{
    QFile file(m_path);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        vlog("PREFS", QStringLiteral("cannot read %1: %2").arg(m_path, file.errorString()));
        return;
    }
    const QByteArray raw = file.readAll();
    file.close();
    auto doc = nlohmann::json::parse(raw.constData(), raw.constData() + raw.size(), nullptr, false);
    if (!doc.is_discarded() && doc.is_object()) {
        m_values = std::move(doc);
        return;
    }
    // Keep the unreadable file for inspection instead of overwriting it with
    // the next set.
    const QString aside = m_path + QStringLiteral(".corrupt-") + QString::number(QDateTime::currentMSecsSinceEpoch());
    QFile::rename(m_path, aside);
    vlog("PREFS", QStringLiteral("preference file unreadable, moved to %1").arg(aside));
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
        if (QFile::exists(largeValuePath(key)))
            return true;
    }
    return find(key) != nullptr;
}

std::optional<QString> PreferenceStore::getString(const QString &key) const
{
    if (isLargeKey(key)) {
        // Text that is not of this type stays inline (set() keeps it there).
        const auto *v = find(key);
        if (!v || v->is_string()) {
            const std::optional<QByteArray> large = getLarge(key);
            if (!large)
                return std::nullopt;
            return QString::fromUtf8(*large);
        }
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
    const bool inlineNow = m_values.contains(key.toStdString());
    const QFuture<QString> written = setLarge(key, value.toUtf8());
    // Only a value still inline is written by now; its failure is this call's.
    if (inlineNow && !written.result().isEmpty())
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
    makePrivateFolders(QFileInfo(m_path).absolutePath());
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        throw VeltoError(QStringLiteral("cannot write preferences: %1").arg(file.errorString()));
    // Owner only, also when an older file was readable by others: the
    // replacement takes the permissions set here.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        throw VeltoError(QStringLiteral("cannot protect preferences: %1").arg(file.errorString()));
    // Invalid UTF-8 inside a value must not make the whole file unwritable.
    const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (file.write(text.data(), qint64(text.size())) != qint64(text.size()) || !file.commit())
        throw VeltoError(QStringLiteral("cannot write preferences: %1").arg(file.errorString()));
}

} // namespace velto
