#include "app/platform/preference_store.h"

#include "app/platform/log.h"
#include "app/platform/velto_error.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <memory>

namespace velto {

namespace {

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

[[noreturn]] void wrongType(const QString &key, const char *wanted)
{
    throw VeltoError(QStringLiteral("preference %1 is not a %2").arg(key, QString::fromUtf8(wanted)));
}

} // namespace

PreferenceStore::PreferenceStore(QString filePath)
    : m_path(std::move(filePath))
{
    reload();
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
    m_values = nlohmann::json::object();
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
    return find(key) != nullptr;
}

std::optional<QString> PreferenceStore::getString(const QString &key) const
{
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
    set(key, value.toStdString());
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
    if (!m_values.contains(key.toStdString()))
        return;
    nlohmann::json next = m_values;
    next.erase(key.toStdString());
    persist(next);
    m_values = std::move(next);
}

void PreferenceStore::set(const QString &key, nlohmann::json value)
{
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
