#pragma once

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>

namespace velto {

// The platform's key-value preference store: typed values (text, bool,
// integer, double, text list) kept in one JSON file in the application's data
// folder, written atomically on every set. The file is readable by its owner
// only (0600), and folders the store creates for it are 0700: it holds the
// credentials whenever the protected store cannot be reached.
//
// Reads return nothing for an absent key and throw VeltoError when the stored
// value has another type, as callers expect of the platform store. A file that
// cannot be parsed is moved aside (never overwritten) and the store starts
// empty, so nothing stored is lost by a read.
class PreferenceStore {
public:
    explicit PreferenceStore(QString filePath);

    // The process-wide store. Its file lives in the application's data folder
    // unless tests point it elsewhere with useFileForTesting.
    static PreferenceStore &instance();
    static void useFileForTesting(const QString &filePath);

    const QString &filePath() const { return m_path; }

    bool contains(const QString &key) const;
    std::optional<QString> getString(const QString &key) const;
    std::optional<bool> getBool(const QString &key) const;
    std::optional<qint64> getInt(const QString &key) const;
    std::optional<double> getDouble(const QString &key) const;
    std::optional<QStringList> getStringList(const QString &key) const;

    // Each set writes the file; a failed write throws VeltoError and leaves
    // both the file and the value in memory as they were.
    void setString(const QString &key, const QString &value);
    void setBool(const QString &key, bool value);
    void setInt(const QString &key, qint64 value);
    void setDouble(const QString &key, double value);
    void setStringList(const QString &key, const QStringList &value);
    void remove(const QString &key);

    // Re-reads the file (tests that write it behind the store's back).
    void reload();

private:
    void set(const QString &key, nlohmann::json value);
    void persist(const nlohmann::json &doc);
    const nlohmann::json *find(const QString &key) const;

    QString m_path;
    nlohmann::json m_values = nlohmann::json::object();
};

} // namespace velto
