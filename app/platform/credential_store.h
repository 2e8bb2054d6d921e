#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <map>
#include <optional>

namespace velto {

// The platform's protected credential store (keychain on macOS, Secret Service
// on Linux, through qtkeychain) for the few values that must not sit in the
// plain preference file: the identity seed and the session ticket.
//
// Installations that predate the credential store kept these values in the
// preference store, and a machine without a credential store (no backend at
// all) keeps them there too, so:
// - write() stores in the credential store; when that cannot be reached the
//   value goes to the preference store instead, so the identity survives.
//   After a successful write a leftover plain copy in the preference store is
//   removed: the protected value is the one that counts from then on.
// - so a plain copy, while there is one, is always the newest value of its
//   key: either the only one (an older installation, a machine without a
//   credential store) or the one written because the credential store failed,
//   over an older protected entry that could not be replaced then. read()
//   answers it first, whatever the credential store holds; the caller moves
//   it into the credential store (readEntry() says where it came from) at
//   the next chance, which drops the plain copy.
// - without a plain copy, read() answers the credential store's value, or
//   nothing on a genuine "not found" (or no backend on this machine). Any
//   other failure (locked, access refused, no answer in time) throws
//   VeltoError: the value may well be stored, and a caller that took
//   "nothing stored" for it would replace a credential it cannot see.
// - nothing stored is destroyed on the way: a value about to be replaced or
//   dropped can be kept aside first (keepAside), under a key of its own that
//   the preference store lists; one that cannot be kept anywhere is left
//   where it is.
// - a value made afresh (the identity seed) is stored with claim(): written
//   only where no usable value is stored, in one turn among the copies of the
//   application that share the credential store, and read back, so two
//   copies starting together agree on one value.
// Values never appear in log lines, only key names and error codes.
//
// Tests swap the platform backend for an in-memory one (which can also play a
// credential store that fails or has no backend).
class CredentialStore {
public:
    // Service name the entries are filed under in the platform store.
    static const QString kServiceName;

    static CredentialStore &instance();

    // Replaces the platform backend with an empty in-memory store. With
    // reachable == false every operation fails with qtkeychain's "other
    // error" (7), as a locked or unanswering keychain does.
    static void useMemoryForTesting(bool reachable = true);
    // Back to the platform backend (qtkeychain).
    static void usePlatformStore();

    // A value read, and whether it came from the plain preference store
    // (so the caller can move it into the credential store).
    struct Entry {
        std::optional<QString> value;
        bool fromPreferences = false;
    };

    // nullopt when neither store holds the key. Throws VeltoError when the
    // credential store fails in any other way than "not found", and for
    // preference-store type errors.
    QCoro::Task<std::optional<QString>> read(QString key);
    QCoro::Task<Entry> readEntry(QString key);

    // How the credential store answered a read.
    enum class Answer {
        Read,      // it answered: the entry, or "not found"
        NoStore,   // this session has no credential store at all
        Failed,    // locked, refused, no answer in time: the entry may be there
    };
    // Both copies of a key, each as it is, for a caller that chooses between
    // them. Throws only for preference-store type errors.
    struct Copies {
        std::optional<QString> plain;   // the preference store's copy
        std::optional<QString> stored;  // the credential store's entry
        Answer answer = Answer::Read;
        QString failure;                // why it failed (codes, never a value)
    };
    QCoro::Task<Copies> readCopies(QString key);

    // Where write() put a value.
    enum class Place { Protected, Plain };
    // Throws VeltoError only when the fallback write to the preference store
    // fails as well.
    QCoro::Task<Place> write(QString key, QString value);

    // Keeps `value`, a value of `key` about to be replaced or dropped, under
    // asideKey(key, value): written as write() does (the credential store,
    // else the preference store) and listed under asideIndexKey(key) in the
    // preference store. Keeping one value twice keeps one copy. Throws
    // VeltoError when it could be kept nowhere: the caller then leaves the
    // value where it is. Answers the key it is kept under.
    QCoro::Task<QString> keepAside(QString key, QString value);
    static QString asideKey(const QString &key, const QString &value);
    static QString asideIndexKey(const QString &key);

    // Makes `key` hold a value that `usable` accepts. In one turn among the
    // copies of the application sharing the platform store (a lock file in
    // the user's cache folder, which they share whatever their data folder):
    // reads the key again; a usable value found there (another copy came
    // first) is answered as it is. Otherwise whatever the key holds is kept
    // aside, `fresh` is written, and read back: a usable value other than
    // `fresh` found then was written over it by a copy that did not take the
    // turn, and is answered instead. Throws VeltoError, with nothing
    // written, when the credential store cannot be read, what it holds
    // cannot be kept aside, or the turn does not come within its limit.
    struct Claim {
        QString value;
        bool adopted = false;  // another copy's value, not `fresh`
    };
    using Usable = std::function<bool(const QString &)>;
    QCoro::Task<Claim> claim(QString key, QString fresh, Usable usable);
    // Removes the key from both stores; failures are logged and swallowed.
    QCoro::Task<> remove(QString key);

    // In-memory backend only: what it holds (tests check where a value went).
    std::optional<QString> memoryValueForTesting(const QString &key) const;
    void setMemoryReachableForTesting(bool reachable);
    // Every in-memory operation fails with this qtkeychain error code (0:
    // none), e.g. 5 for a machine without any credential store.
    void setMemoryErrorForTesting(int error, QString text = {});
    // Finer faults: asked before every in-memory operation ('r'ead, 'w'rite,
    // 'd'elete) with its key; a non-zero answer fails that operation with
    // that code (-1 plays a store that did not answer in time).
    using FaultHook = std::function<int(char operation, const QString &key)>;
    void setMemoryFaultHookForTesting(FaultHook hook) { m_faultHook = std::move(hook); }
    // Plays another copy of the application writing to the shared store.
    void setMemoryValueForTesting(const QString &key, const QString &value) { m_memory[key] = value; }

    // Outcome of one backend operation; `error` is qtkeychain's error code
    // (0 = none, 1 = entry not found, 5 = no backend, 7 = other error such as
    // a locked store), or -1 when the platform store did not answer in time.
    struct Outcome {
        int error = 0;
        QString errorText;
        QString value;
    };

private:
    CredentialStore() = default;

    QCoro::Task<Outcome> backendRead(QString key);
    QCoro::Task<Outcome> backendWrite(QString key, QString value);
    QCoro::Task<Outcome> backendRemove(QString key);

    // The in-memory store's answer for one operation: 0, or the error code.
    int memoryFault(char operation, const QString &key) const;

    bool m_useMemory = false;
    int m_memoryError = 0;
    FaultHook m_faultHook;
    QString m_memoryErrorText;
    std::map<QString, QString> m_memory;
};

} // namespace velto
