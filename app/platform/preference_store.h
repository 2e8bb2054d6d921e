#pragma once

#include <QByteArray>
#include <QFuture>
#include <QHash>
#include <QString>
#include <QStringList>
#include "app/platform/stored_file.h"
#include <nlohmann/json.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

namespace velto {

// The platform's key-value preference store: typed values (text, bool,
// integer, double, text list) kept in one JSON file in the application's data
// folder. A set returns once the file holding it is on disk (StoredFile: a
// failed write throws VeltoError and leaves the file and the value in memory
// as they were). The file is readable by its owner only, and folders the
// store creates for it are 0700: it holds the credentials whenever the
// protected store cannot be reached.
//
// Large values (the subscription groups, the cached node pool, the health
// vault: tens of megabytes with many nodes) do not live in that file: each is
// kept in a file of its own next to it, holding exactly the value's text, so
// that storing one rewrites only that value, once encoded, never as a string
// inside the file's JSON. Those files are written on a worker thread; a burst
// of sets of one key writes the newest value once the write under way is
// done. Reads see the value just set at once: a value not yet written is
// kept in memory (as UTF-8) until its file holds it, later reads read the
// file, so the store keeps no copy of a written value. A value whose write
// failed stays in memory, so the program goes on with what it set.
//
// A preference file that still holds large values inline (an older
// version's) is set aside whole as "<file>.moving" on load, the small values
// are written to the file at once, and the large ones are moved out to their
// files on the worker: nothing large is written on the calling thread. The
// copy set aside goes once every value file holds its value; until then each
// start takes from it what no value file holds yet. A value file present next
// to an inline copy is the newer of the two.
//
// A read tells an absent value (the default) from one that could not be read
// (an open or read error, a link, not a regular file, past the size bound).
// A preference file that cannot be read leaves the store "not loaded": reads
// give defaults, every set is refused (after trying to load again), so what
// is stored is never written over. A file that cannot be parsed is kept aside
// under a unique name and the store starts empty. Reads return nothing for an
// absent key and throw VeltoError when the stored value has another type, as
// callers expect of the platform store. A large key's value of another type
// in the preference file never hides the key's value file.
class PreferenceStore {
public:
    explicit PreferenceStore(QString filePath);
    ~PreferenceStore();
    PreferenceStore(const PreferenceStore &) = delete;
    PreferenceStore &operator=(const PreferenceStore &) = delete;

    // The keys whose values live in files of their own.
    static bool isLargeKey(const QString &key);
    // Where a large key's value is kept.
    QString largeValuePath(const QString &key) const;
    // Waits until every write of a large value under way has reached its
    // file (tests, and the end of the program).
    void flush();
    // The same, for at most `limit`; false when writes were still under way.
    bool flushWithin(std::chrono::milliseconds limit);

    // A large value's UTF-8 text: the one not yet written, else its file's.
    std::optional<QByteArray> getLarge(const QString &key) const;
    // Where a large value is to be read from without reading a file here:
    // its text when memory holds it (not yet written, or still inline), else
    // the file to read (on any thread, with readLargeFile); empty text and
    // path when there is no value.
    struct LargeSource {
        std::optional<QByteArray> text;
        QString file;
    };
    LargeSource largeSource(const QString &key) const;
    // Reads a large value's file on any thread; bounded in size, no link
    // followed, nothing but a regular file opened.
    static StoredFile::Reading readLargeFile(const QString &path);
    // The owner of a large value could not read it: until it can, a set of
    // the key is refused rather than written over what is stored.
    void noteUnreadable(const QString &key, const QString &failure);
    void noteReadable(const QString &key);
    // Why the key's stored value could not be read; empty when it could.
    QString unreadableFailure(const QString &key) const;
    // Sets a large value, written after the call returns. The future gives
    // the failure of the write that stored it (or of a later set's write,
    // which replaced it before it was written); empty text once stored.
    QFuture<QString> setLarge(const QString &key, QByteArray utf8);
    // Moves a large value's file aside to "<file>.corrupt-<time>" (a name
    // no other file has), for a value its reader cannot decode: the next set
    // then does not overwrite the only copy of what was stored. False when
    // it could not be moved (the next set is then refused).
    bool keepAside(const QString &key);
    // Large values whose last write failed are written once more (quit).
    // Returns how many were handed to the writer.
    int retryFailedWrites();
    // The large values whose last write failed, by key, with the failure.
    QHash<QString, QString> failedWrites() const;

    // Why the preference file could not be read; empty once it was (or was
    // absent). While it is set the store is "not loaded".
    const QString &loadFailure() const { return m_loadFailure; }
    bool isLoaded() const { return m_loadFailure.isEmpty(); }

    // Changes with every set and remove of `key` and every reload, and
    // differs between stores: a decoded copy of a value is current while it
    // holds.
    quint64 generation(const QString &key) const { return m_keyGenerations.value(key, m_generation); }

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
    // both the file and the value in memory as they were. A large value is
    // written after the call returns (setLarge reports how that went); here
    // a failure to write it goes to the log.
    void setString(const QString &key, const QString &value);
    void setBool(const QString &key, bool value);
    void setInt(const QString &key, qint64 value);
    void setDouble(const QString &key, double value);
    void setStringList(const QString &key, const QStringList &value);
    void remove(const QString &key);

    // Re-reads the file (tests that write it behind the store's back, and a
    // store that could not read it before).
    void reload();

    class LargeWrites;

private:
    void set(const QString &key, nlohmann::json value);
    void loadFile();
    void moveLargeValuesOut(std::map<QString, QByteArray> inlineValues);
    // Refuses a set while the file could not be read (after one more try).
    void requireLoaded();
    void dropLarge(const QString &key);
    void bumpGeneration(const QString &key);
    void persist(const nlohmann::json &doc);
    const nlohmann::json *find(const QString &key) const;

    QString m_path;
    QString m_loadFailure;
    nlohmann::json m_values = nlohmann::json::object();
    mutable QHash<QString, QString> m_unreadable;
    std::shared_ptr<LargeWrites> m_writes;
    quint64 m_generation = 0;
    QHash<QString, quint64> m_keyGenerations;
};

} // namespace velto
