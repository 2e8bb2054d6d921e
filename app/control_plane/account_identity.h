#pragma once

#include "app/control_plane/control_plane_api.h"
#include "app/core/json.h"
#include "app/platform/run_guard.h"

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>

namespace velto {

class AccountIdentity;
template<typename T>
class SingleFlight;

// Whether the identity could be loaded: the credential store may be locked,
// refuse, or leave its prompt unanswered at start. A failed load is retried
// after a back-off (and by every caller of loadIdentity: the account card,
// the next connect); the account card shows the failure with a retry. Each
// identity has its own (AccountIdentity::loadStatus()).
class IdentityLoadStatus : public QObject {
    Q_OBJECT
public:
    // First wait before the load is tried again; doubles up to the longest.
    static constexpr auto kFirstRetry = std::chrono::seconds(5);
    static constexpr auto kLongestRetry = std::chrono::minutes(5);

    bool failed() const { return m_failed; }
    // The next back-off retry is armed, and how long it waits.
    bool retryPending() const { return m_retry.isActive(); }
    std::chrono::milliseconds armedDelay() const { return m_retry.intervalAsDuration(); }
    // Tries the load now instead of when the armed retry comes.
    void retryNow();

    // Called by the load: a failure arms the back-off retry; a success ends it.
    void noteFailed();
    void noteLoaded();

signals:
    // failed() changed, or a retried load succeeded.
    void changed();
    // Another key was imported: everything that names the account (the uid
    // hash above all) follows it now.
    void keySwitched();

private:
    friend class AccountIdentity;
    explicit IdentityLoadStatus(AccountIdentity &identity);

    // The identity whose load is retried; it owns this status.
    AccountIdentity &m_identity;
    bool m_failed = false;
    std::chrono::milliseconds m_backoff = kFirstRetry;
    QTimer m_retry;
};

// The installation's account: an Ed25519 key pair made from a 32-byte seed,
// the uid hash the control plane knows it by, the session ticket a
// challenge/verify handshake yields, and the account figures that came with
// it. The application's services own the one the application uses and hand
// it to whoever needs it; tests build their own.
//
// The seed and the ticket are credentials and live in the CredentialStore;
// every other field lives in the PreferenceStore. None of them is ever
// written to a log line.
//
// A session ticket belongs to the key it was issued for. Every verification
// is bound to the key it started with (keyGuard()): when the key is switched
// meanwhile (importIdentitySeed) its ticket and figures are dropped. The
// ticket is stored with the public key it was issued for, and the store
// writes of a key switch and of a ticket take turns, so the stored ticket
// always belongs to the stored key; a load discards a ticket stored for
// another key.
class AccountIdentity {
public:
    // Preference / credential keys.
    static const QString kSeedKey;               // credential
    static const QString kPublicKeyKey;
    static const QString kUidHashKey;
    static const QString kTicketKey;             // credential
    // The public key the stored ticket was issued for. Absent for a ticket
    // stored before tickets were bound to keys; such a ticket is kept.
    static const QString kTicketPublicKeyKey;
    static const QString kTicketExpiryKey;
    static const QString kTierKey;
    static const QString kVipTierKey;            // read only
    static const QString kVipExpiresAtKey;
    static const QString kCreditBalanceKey;
    static const QString kUsedProxyMbKey;
    static const QString kRemainingSharedMbKey;

    static const QString kPlatform;              // "macos"
    static const QString kAppVersion;            // "1.1.142"
    // Message of the format error of parseSeedHex / importIdentitySeed.
    static const QString kSeedFormatError;
    // Message of a call that was under way for a key that has been switched.
    static const QString kKeySwitchedError;
    // Text key of the refusal to import the account's own public key.
    static constexpr const char *kPublicKeyImportText = "import_is_public_key";

    // Holds nothing until loadIdentity: a fresh identity is what a fresh
    // process starts with (the stores are read only by the load).
    AccountIdentity();
    ~AccountIdentity();
    AccountIdentity(const AccountIdentity &) = delete;
    AccountIdentity &operator=(const AccountIdentity &) = delete;

    // The load's outcome as the account card shows it.
    IdentityLoadStatus &loadStatus() { return m_loadStatus; }
    const IdentityLoadStatus &loadStatus() const { return m_loadStatus; }

    // Fills the identity on the first call; later calls return at once;
    // concurrent first calls share one load. A valid seed is taken wherever
    // it is stored, over a malformed value in the other store; a new seed is
    // made only when neither store holds a valid one, and stored only where
    // none is (copies of the application starting together agree on one).
    // A malformed or replaced value is kept aside, never destroyed. Store
    // failures, a credential store that cannot be read included, reach the
    // caller and leave every store as it was; loadStatus() records them and
    // retries.
    QCoro::Task<> loadIdentity();
    // 64 lower-case hex digits; never fails. Cached for the process.
    QCoro::Task<QString> computeDeviceHash();
    // Challenge/verify handshake with the control plane. regionCode goes out
    // as country_code. Never fails: any failure gives false and leaves the
    // previous ticket and figures in place. Concurrent calls for one key share
    // one handshake; one whose key is switched before it ends gives false and
    // changes nothing.
    QCoro::Task<bool> verifyWithServer(ControlPlaneApi api, QString regionCode);
    // The session ticket, refreshed first when it is missing or has less than
    // 10 minutes left; may be empty (or stale) when the refresh failed.
    QCoro::Task<QString> ensureTicket(ControlPlaneApi api, QString regionCode);
    // Replaces the identity with the one of the given seed text and verifies
    // it. Throws VeltoError(kSeedFormatError) for a malformed seed, and
    // VeltoError with the text of kPublicKeyImportText for the account's own
    // public key (what "Copy Key" copies, 64 hex digits too), with nothing
    // changed. The old seed is kept aside; the old key's ticket is dropped
    // (from memory and from the store) and every verification in flight for
    // it is cancelled; its figures stay until the new key verifies.
    QCoro::Task<> importIdentitySeed(ControlPlaneApi api, QString seedText, QString regionCode);

    // A guard that goes stale when the key is switched (or the identity
    // goes): work done for one account checks it after every wait.
    RunGuard keyGuard() const { return m_keyRuns->take(); }

    // Whether a session ticket may be taken: visible ASCII only (it goes out
    // as a header value). The empty ticket (none issued) is acceptable.
    static bool isAcceptableTicket(const QString &ticket);

    // Whole hours (rounded up) until the ticket expires; 0 once expired.
    int ticketHoursLeft() const;
    // "VT-" + first and last six digits of the public key, upper case.
    QString shortIdentityLabel() const;

    // Figures from the redeem and payment replies: only keys present (and, for
    // the numbers, sent as numbers) change their field.
    void applyAccountUpdate(const Json &account);
    // Figures reconciled by the usage report.
    void applyTrafficReconciliation(double usedMb, std::optional<double> creditBalance = std::nullopt,
                                    std::optional<double> remainingSharedMb = std::nullopt,
                                    std::optional<QString> tier = std::nullopt);

    // Trimmed, lower-cased, exactly 64 hex digits -> 32 bytes; else throws
    // VeltoError(kSeedFormatError).
    static QByteArray parseSeedHex(const QString &text);
    static QString bytesToHex(const QByteArray &bytes);

    // Ed25519 (RFC 8032) from a 32-byte seed.
    static QByteArray publicKeyFromSeed(const QByteArray &seed);
    static QByteArray signWithSeed(const QByteArray &seed, const QByteArray &message);
    // The exact text that is signed for a challenge.
    static QString challengeMessage(const QString &publicKeyHex, const QString &nonce, qint64 timestamp);

    // Fields. The seed is handed out only for the account dialog's backup.
    const QString &seedHex() const { return m_seedHex; }
    const QString &publicKeyHex() const { return m_publicKeyHex; }
    const QString &uidHash() const { return m_uidHash; }
    const QString &sessionTicket() const { return m_sessionTicket; }
    qint64 ticketExpiresAt() const { return m_ticketExpiresAt; }
    const QString &tier() const { return m_tier; }
    const QString &vipTier() const { return m_vipTier; }
    const QString &vipExpiresAt() const { return m_vipExpiresAt; }
    double creditBalance() const { return m_creditBalance; }
    double usedProxyMb() const { return m_usedProxyMb; }
    double remainingSharedMb() const { return m_remainingSharedMb; }
    bool verified() const { return m_verified; }
    const std::optional<QString> &deviceHash() const { return m_deviceHash; }

private:
    // The store writes of a key switch and of a ticket, one at a time.
    class StoreTurns;
    class StoreTurn;

    QCoro::Task<bool> verifyOnce(ControlPlaneApi api, QString regionCode, RunGuard key);
    // Stores a ticket for ownerPublicKeyHex in the store's turn; skipped when
    // the key has been switched by then. False when skipped.
    QCoro::Task<bool> persistTicket(QString ticket, qint64 expiresAt, QString ownerPublicKeyHex, RunGuard key);

    QCoro::Task<> loadOnce();
    // The seed the stores hold (or a new one, stored); see loadIdentity.
    QCoro::Task<QByteArray> loadSeed();
    void persistFigure(const QString &key, const QString &value);
    void persistFigure(const QString &key, double value);

    QString m_seedHex;
    QString m_publicKeyHex;
    QString m_uidHash;
    QString m_sessionTicket;
    qint64 m_ticketExpiresAt = 0;
    QString m_tier = QStringLiteral("free");
    QString m_vipTier = QStringLiteral("standard");
    QString m_vipExpiresAt;
    double m_creditBalance = 0;
    double m_usedProxyMb = 0;
    double m_remainingSharedMb = 500;
    bool m_verified = false;
    std::optional<QString> m_deviceHash;

    // Advanced at every key switch.
    std::unique_ptr<RunCounter> m_keyRuns = std::make_unique<RunCounter>();
    // The shared handshake of the current key; replaced at a key switch, so
    // no caller joins a handshake for the key just replaced.
    std::shared_ptr<SingleFlight<bool>> m_verifyFlight;
    // Callers of loadIdentity that arrive while the first one is still
    // loading share its run instead of making a second seed of their own.
    std::unique_ptr<SingleFlight<void>> m_load;
    // Shared with the writes that hold a turn, so a write that ends after
    // the identity went still hands its turn back to something alive.
    std::shared_ptr<StoreTurns> m_storeTurns;
    // Never advanced: its guards go stale only when the identity goes. Work
    // of the identity (a ticket refresh nobody waits for, a load) checks one
    // after every wait before it touches the identity again.
    RunCounter m_lifetime;
    IdentityLoadStatus m_loadStatus{*this};
};

} // namespace velto
