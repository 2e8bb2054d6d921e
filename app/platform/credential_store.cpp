#include "app/platform/credential_store.h"

#include "app/platform/log.h"
#include "app/platform/velto_error.h"
#include "app/platform/preference_store.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QCryptographicHash>
#include <QDir>
#include <QLockFile>
#include <QStandardPaths>
#include <chrono>
#include <memory>
#include <qt6keychain/keychain.h>

namespace velto {

namespace {

// A keychain that never answers (a hung D-Bus activation) must not stall
// start-up; past this the store counts as unreachable.
constexpr auto kKeychainTimeout = std::chrono::seconds(5);

constexpr int kTimedOut = -1;

// A claim's turn: at most five store operations, each bounded by
// kKeychainTimeout, so a turn held longer than this belongs to a copy that
// hangs; the lock file's owner is also checked (a copy that died frees it
// at once).
constexpr auto kClaimTurnStale = std::chrono::seconds(60);
// How long a claim waits for another copy's turn to end before the load
// fails (and is tried again later), and how often it looks.
constexpr auto kClaimTurnWait = std::chrono::seconds(30);
constexpr auto kClaimTurnPoll = std::chrono::milliseconds(25);

struct JobDeleter {
    void operator()(QKeychain::Job *job) const
    {
        if (job)
            job->deleteLater();
    }
};

// The in-memory store answers on a later turn of the event loop, as the
// platform store does, so callers see the same interleavings in tests.
QCoro::Task<> laterTurn()
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

template<typename JobT>
using JobPtr = std::unique_ptr<JobT, JobDeleter>;

// Starts the job and waits for its finished signal.
QCoro::Task<CredentialStore::Outcome> runJob(QKeychain::Job *job)
{
    auto finished = qCoro(job, &QKeychain::Job::finished, kKeychainTimeout);
    job->start();
    const auto emitted = co_await finished;
    CredentialStore::Outcome out;
    if (!emitted) {
        out.error = kTimedOut;
        out.errorText = QStringLiteral("credential store did not answer in time");
        co_return out;
    }
    out.error = int(job->error());
    out.errorText = job->errorString();
    co_return out;
}

QString describe(const CredentialStore::Outcome &o)
{
    return QStringLiteral("error %1: %2").arg(o.error).arg(o.errorText);
}

} // namespace

const QString CredentialStore::kServiceName = QStringLiteral("Velto");

CredentialStore &CredentialStore::instance()
{
    static CredentialStore store;
    return store;
}

void CredentialStore::useMemoryForTesting(bool reachable)
{
    auto &s = instance();
    s.m_useMemory = true;
    s.m_memoryError = reachable ? 0 : int(QKeychain::OtherError);
    s.m_memoryErrorText.clear();
    s.m_faultHook = {};
    s.m_memory.clear();
}

void CredentialStore::usePlatformStore()
{
    auto &s = instance();
    s.m_useMemory = false;
    s.m_faultHook = {};
    s.m_memory.clear();
}

std::optional<QString> CredentialStore::memoryValueForTesting(const QString &key) const
{
    auto it = m_memory.find(key);
    if (it == m_memory.end())
        return std::nullopt;
    return it->second;
}

void CredentialStore::setMemoryReachableForTesting(bool reachable)
{
    m_memoryError = reachable ? 0 : int(QKeychain::OtherError);
}

void CredentialStore::setMemoryErrorForTesting(int error, QString text)
{
    m_memoryError = error;
    m_memoryErrorText = std::move(text);
}

int CredentialStore::memoryFault(char operation, const QString &key) const
{
    if (m_memoryError != 0)
        return m_memoryError;
    return m_faultHook ? m_faultHook(operation, key) : 0;
}

namespace {

// What the in-memory store answers while a test has made it fail.
CredentialStore::Outcome memoryFailure(int error, const QString &text)
{
    CredentialStore::Outcome out;
    out.error = error;
    out.errorText = text.isEmpty() ? QStringLiteral("in-memory store set to fail") : text;
    return out;
}

// The session has no credential store at all — qtkeychain says so with its
// own code, or (Secret Service backends) with a generic code and the D-Bus
// reason: no session bus to reach, or no Secret Service on it. Nothing can
// have been written there from this session either, so the preference store
// is the only place a value can be. A store that exists but is locked, slow
// or refuses is another matter: that is a failure, never "nothing stored".
bool noBackend(const CredentialStore::Outcome &o)
{
    if (o.error == QKeychain::NoBackendAvailable)
        return true;
    if (o.error != QKeychain::OtherError)
        return false;
    static const char *const kNoStoreReasons[] = {
        "Cannot autolaunch D-Bus",
        "Could not connect to D-Bus",
        "org.freedesktop.secrets was not provided",
        "org.freedesktop.DBus.Error.ServiceUnknown",
        "org.freedesktop.DBus.Error.NoServer",
    };
    for (const char *reason : kNoStoreReasons)
        if (o.errorText.contains(QLatin1String(reason), Qt::CaseInsensitive))
            return true;
    return false;
}

// A keychain job for one key of this application's service, owned by the
// caller and never falling back to an unprotected file.
template<typename Job>
Job *newJob(const QString &key)
{
    auto *job = new Job(CredentialStore::kServiceName);
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

} // namespace

QCoro::Task<CredentialStore::Outcome> CredentialStore::backendRead(QString key)
{
    if (m_useMemory) {
        co_await laterTurn();
        Outcome out;
        if (const int fault = memoryFault('r', key)) {
            out = memoryFailure(fault, m_memoryErrorText);
        } else if (auto it = m_memory.find(key); it != m_memory.end()) {
            out.value = it->second;
        } else {
            out.error = QKeychain::EntryNotFound;
            out.errorText = QStringLiteral("entry not found");
        }
        co_return out;
    }
    JobPtr<QKeychain::ReadPasswordJob> job(newJob<QKeychain::ReadPasswordJob>(key));
    Outcome out = co_await runJob(job.get());
    if (out.error == QKeychain::NoError)
        out.value = job->textData();
    co_return out;
}

QCoro::Task<CredentialStore::Outcome> CredentialStore::backendWrite(QString key, QString value)
{
    if (m_useMemory) {
        co_await laterTurn();
        Outcome out;
        if (const int fault = memoryFault('w', key)) {
            out = memoryFailure(fault, m_memoryErrorText);
        } else {
            m_memory[key] = value;
        }
        co_return out;
    }
    JobPtr<QKeychain::WritePasswordJob> job(newJob<QKeychain::WritePasswordJob>(key));
    job->setTextData(value);
    co_return co_await runJob(job.get());
}

QCoro::Task<CredentialStore::Outcome> CredentialStore::backendRemove(QString key)
{
    if (m_useMemory) {
        co_await laterTurn();
        Outcome out;
        if (const int fault = memoryFault('d', key)) {
            out = memoryFailure(fault, m_memoryErrorText);
        } else {
            m_memory.erase(key);
        }
        co_return out;
    }
    JobPtr<QKeychain::DeletePasswordJob> job(newJob<QKeychain::DeletePasswordJob>(key));
    co_return co_await runJob(job.get());
}

QCoro::Task<CredentialStore::Entry> CredentialStore::readEntry(QString key)
{
    Entry entry;
    // A plain copy is newer than any protected entry of its key: write()
    // leaves one only when the credential store failed, and drops it once the
    // credential store holds the value. Reading the protected entry first
    // would bring back the value the failed write was meant to replace.
    if (std::optional<QString> plain = PreferenceStore::instance().getString(key)) {
        entry.value = std::move(plain);
        entry.fromPreferences = true;
        co_return entry;
    }
    const Outcome out = co_await backendRead(key);
    // Written while this read waited (a write that fell back to the plain
    // store): that copy is the value now.
    if (std::optional<QString> plain = PreferenceStore::instance().getString(key)) {
        entry.value = std::move(plain);
        entry.fromPreferences = true;
        co_return entry;
    }
    if (out.error == QKeychain::NoError) {
        entry.value = out.value;
        co_return entry;
    }
    if (out.error == QKeychain::EntryNotFound || noBackend(out))
        co_return entry;
    vlog("CRED", QStringLiteral("credential store failed while reading %1 (%2)").arg(key, describe(out)));
    throw VeltoError(QStringLiteral("The credential store could not be read (%1)").arg(describe(out)));
}

QCoro::Task<std::optional<QString>> CredentialStore::read(QString key)
{
    const Entry entry = co_await readEntry(key);
    co_return entry.value;
}

QCoro::Task<CredentialStore::Copies> CredentialStore::readCopies(QString key)
{
    const Outcome out = co_await backendRead(key);
    Copies copies;
    // Looked up after the wait: a write that fell back to the plain store
    // meanwhile has put its value there.
    copies.plain = PreferenceStore::instance().getString(key);
    if (out.error == QKeychain::NoError) {
        copies.stored = out.value;
    } else if (out.error == QKeychain::EntryNotFound) {
        // Nothing stored.
    } else if (noBackend(out)) {
        copies.answer = Answer::NoStore;
    } else {
        copies.answer = Answer::Failed;
        copies.failure = describe(out);
        vlog("CRED", QStringLiteral("credential store failed while reading %1 (%2)").arg(key, copies.failure));
    }
    co_return copies;
}

QCoro::Task<CredentialStore::Place> CredentialStore::write(QString key, QString value)
{
    const Outcome out = co_await backendWrite(key, value);
    auto &prefs = PreferenceStore::instance();
    if (out.error == QKeychain::NoError) {
        if (prefs.contains(key)) {
            try {
                prefs.remove(key);
            } catch (const std::exception &e) {
                vlog("CRED", QStringLiteral("could not drop the plain copy of %1: %2")
                                 .arg(key, errorMessage(e)));
            }
        }
        co_return Place::Protected;
    }
    // Losing the identity is worse than keeping it in the plain store.
    vlog("CRED", QStringLiteral("credential store unreachable while writing %1 (%2); kept in the preference store")
                     .arg(key, describe(out)));
    prefs.setString(key, value);
    co_return Place::Plain;
}

QString CredentialStore::asideKey(const QString &key, const QString &value)
{
    // Named after the value, so a value kept aside twice (a load that failed
    // after keeping it, tried again) is kept once. Twelve hex digits of a
    // digest tell nothing of the value; the key name may reach a log line.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView("velto-kept-aside:"));
    hash.addData(value.toUtf8());
    return key + QStringLiteral("_aside_") + QString::fromLatin1(hash.result().toHex().left(12));
}

QString CredentialStore::asideIndexKey(const QString &key)
{
    return key + QStringLiteral("_kept_aside");
}

QCoro::Task<QString> CredentialStore::keepAside(QString key, QString value)
{
    const QString aside = asideKey(key, value);
    co_await write(aside, value);
    // The list only helps to find the copies again: a failure to update it
    // leaves the copy itself in place.
    auto &prefs = PreferenceStore::instance();
    try {
        QStringList kept = prefs.getStringList(asideIndexKey(key)).value_or(QStringList());
        if (!kept.contains(aside)) {
            kept << aside;
            prefs.setStringList(asideIndexKey(key), kept);
        }
    } catch (const std::exception &e) {
        vlog("CRED", QStringLiteral("%1 kept aside as %2, but not listed: %3").arg(key, aside, errorMessage(e)));
        co_return aside;
    }
    vlog("CRED", QStringLiteral("a value of %1 is kept aside as %2").arg(key, aside));
    co_return aside;
}

namespace {

// The claim turn among the copies of the application that share the
// platform store: a lock file in the user's cache folder (shared by every
// copy, whatever its own data folder). Null when no lock file can be made
// there at all: the claim then relies on its read-back alone. Throws when
// another copy holds the turn past kClaimTurnWait.
QCoro::Task<std::unique_ptr<QLockFile>> claimTurn(QString key)
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    const QString folder = base + QLatin1Char('/') + CredentialStore::kServiceName;
    if (base.isEmpty() || !QDir().mkpath(folder)) {
        vlog("CRED", QStringLiteral("no folder for the claim turn of %1; claiming without it").arg(key));
        co_return std::unique_ptr<QLockFile>();
    }
    auto lock = std::make_unique<QLockFile>(folder + QLatin1Char('/') + key + QStringLiteral(".lock"));
    lock->setStaleLockTime(kClaimTurnStale);
    const auto deadline = std::chrono::steady_clock::now() + kClaimTurnWait;
    for (;;) {
        if (lock->tryLock(0))
            co_return std::move(lock);
        if (lock->error() != QLockFile::LockFailedError) {
            vlog("CRED", QStringLiteral("claim turn of %1 unavailable (lock error %2); claiming without it")
                             .arg(key)
                             .arg(int(lock->error())));
            co_return std::unique_ptr<QLockFile>();
        }
        if (std::chrono::steady_clock::now() >= deadline)
            throw VeltoError(QStringLiteral("Another copy of the application is still storing %1").arg(key));
        co_await QCoro::sleepFor(kClaimTurnPoll);
    }
}

} // namespace

QCoro::Task<CredentialStore::Claim> CredentialStore::claim(QString key, QString fresh, Usable usable)
{
    // The in-memory store lives in this process only: no other copy shares it.
    std::unique_ptr<QLockFile> turn;
    if (!m_useMemory)
        turn = co_await claimTurn(key);

    const Copies now = co_await readCopies(key);
    if (now.answer == Answer::Failed)
        throw VeltoError(QStringLiteral("The credential store could not be read (%1)").arg(now.failure));
    // Another copy stored a usable value first: that is the value.
    if (now.stored && usable(*now.stored))
        co_return Claim{*now.stored, true};
    if (now.plain && usable(*now.plain))
        co_return Claim{*now.plain, true};
    // Whatever is there is unusable, and the write below replaces it (a
    // plain copy too: a write that succeeds drops it).
    if (now.stored)
        co_await keepAside(key, *now.stored);
    if (now.plain && now.plain != now.stored)
        co_await keepAside(key, *now.plain);

    const Place place = co_await write(key, fresh);
    if (place == Place::Protected) {
        // A copy that wrote without the turn (no lock file where it looked)
        // may have written over `fresh`; the stored value is the one that
        // counts for every copy from now on.
        const Outcome back = co_await backendRead(key);
        if (back.error == QKeychain::NoError && back.value != fresh && usable(back.value)) {
            vlog("CRED", QStringLiteral("%1 was written over by another copy; its value is taken").arg(key));
            co_return Claim{back.value, true};
        }
    }
    co_return Claim{fresh, false};
}

QCoro::Task<> CredentialStore::remove(QString key)
{
    const Outcome out = co_await backendRemove(key);
    if (out.error != QKeychain::NoError && out.error != QKeychain::EntryNotFound)
        vlog("CRED", QStringLiteral("could not remove %1 from the credential store (%2)").arg(key, describe(out)));
    try {
        PreferenceStore::instance().remove(key);
    } catch (const std::exception &e) {
        vlog("CRED", QStringLiteral("could not remove %1 from the preference store: %2")
                         .arg(key, errorMessage(e)));
    }
}

} // namespace velto
