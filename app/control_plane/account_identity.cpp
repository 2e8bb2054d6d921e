#include "app/control_plane/account_identity.h"

#include "app/control_plane/control_plane_api.h"
#include "app/control_plane/control_plane_reply.h"
#include "app/core/json_text_q.h"
#include "app/core/text_table.h"
#include "app/platform/async_helpers.h"
#include "app/platform/clock.h"
#include "app/platform/credential_store.h"
#include "app/platform/deployment.h"
#include "app/platform/detached.h"
#include "app/platform/log.h"
#include "app/platform/preference_store.h"
#include "app/platform/process_runner.h"
#include "app/platform/velto_error.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <coroutine>
#include <deque>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace velto {

namespace {

constexpr auto kIoregTimeout = std::chrono::seconds(2);
constexpr auto kChallengeTimeout = std::chrono::seconds(8);
constexpr auto kVerifyTimeout = std::chrono::seconds(8);
// A ticket with less than this left is refreshed before use.
constexpr qint64 kTicketRefreshMarginSeconds = 600;

struct PkeyDeleter {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

PkeyPtr privateKeyFromSeed(const QByteArray &seed)
{
    if (seed.size() != 32)
        throw VeltoError(AccountIdentity::kSeedFormatError);
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char *>(seed.constData()),
                                             size_t(seed.size())));
    if (!key)
        throw VeltoError(QStringLiteral("Ed25519 key derivation failed"));
    return key;
}

QString challengePath()
{
    return QStringLiteral("/api/v1/account/challenge");
}

QString verifyPath()
{
    return QStringLiteral("/api/v1/account/verify");
}

QMap<QString, QString> jsonHeaders()
{
    return {{QStringLiteral("Content-Type"), QStringLiteral("application/json")}};
}

const QRegularExpression &anyCaseHex64()
{
    static const QRegularExpression re(QStringLiteral("^[0-9a-fA-F]{64}$"));
    return re;
}

// A stored value that is a seed: 64 hex digits of either case, blanks around
// them allowed. Anything else (the seed in base64, with "0x", a NUL or a line
// break inside, a digit short) is malformed.
bool isStoredSeed(const QString &value)
{
    return anyCaseHex64().match(value.trimmed()).hasMatch();
}

const QRegularExpression &ioregUuidLine()
{
    static const QRegularExpression re(QStringLiteral("\"IOPlatformUUID\"\\s*=\\s*\"([^\"]+)\""));
    return re;
}

QString ioregProgram()
{
    return QStringLiteral("ioreg");
}

QStringList ioregArguments()
{
    return {QStringLiteral("-rd1"), QStringLiteral("-c"), QStringLiteral("IOPlatformExpertDevice")};
}

// The request for one base. Built outside the coroutine on purpose: GCC 12
// mis-handles by-copy lambda captures written inside a co_await expression.
ControlPlaneApi::EndpointRequest postRequest(ControlPlaneApi api, QString path, QString body,
                                             std::chrono::milliseconds timeout)
{
    return [api, path, body, timeout](QString base) {
        return api.postJson(base + path, body, jsonHeaders(), timeout);
    };
}

qint64 nowSeconds()
{
    return Clock::nowMs() / 1000;
}

} // namespace

// The store writes that must not interleave: a key switch (ticket cleared,
// seed and public key written) and a ticket with the key it belongs to. Each
// takes its turn in arrival order; a turn ends when its StoreTurn goes.
class AccountIdentity::StoreTurns {
public:
    struct Wait {
        StoreTurns *turns;
        bool await_ready() const noexcept { return turns->tryTake(); }
        void await_suspend(std::coroutine_handle<> h) { turns->m_waiting.push_back(h); }
        void await_resume() const noexcept {}
    };
    Wait take() { return Wait{this}; }

    void release()
    {
        if (m_waiting.empty()) {
            m_taken = false;
            return;
        }
        // The turn passes straight to the next in line, on a later turn of
        // the loop so it never runs inside the frame that ended its own.
        const std::coroutine_handle<> next = m_waiting.front();
        m_waiting.pop_front();
        QTimer::singleShot(0, [next] { next.resume(); });
    }

private:
    bool tryTake()
    {
        if (m_taken)
            return false;
        m_taken = true;
        return true;
    }

    bool m_taken = false;
    std::deque<std::coroutine_handle<>> m_waiting;
};

// Held for the length of one store turn; ends it on every way out.
class AccountIdentity::StoreTurn {
public:
    explicit StoreTurn(std::shared_ptr<StoreTurns> turns) : m_turns(std::move(turns)) {}
    StoreTurn(const StoreTurn &) = delete;
    StoreTurn &operator=(const StoreTurn &) = delete;
    ~StoreTurn() { m_turns->release(); }

private:
    std::shared_ptr<StoreTurns> m_turns;
};

namespace {

// Forgets the stored ticket together with its key and expiry. The ticket goes
// first: an expiry or key left without it means nothing.
QCoro::Task<> clearStoredTicket()
{
    co_await CredentialStore::instance().write(AccountIdentity::kTicketKey, QString());
    auto &prefs = PreferenceStore::instance();
    prefs.remove(AccountIdentity::kTicketPublicKeyKey);
    prefs.setInt(AccountIdentity::kTicketExpiryKey, 0);
}

bool identityLoaded(const AccountIdentity &identity)
{
    return !identity.seedHex().isEmpty() && !identity.publicKeyHex().isEmpty() && !identity.uidHash().isEmpty();
}

bool isPresent(const Json &obj, const char *key)
{
    auto it = obj.find(key);
    return it != obj.end() && !it->is_null();
}

// A number of any JSON kind as a double; other kinds are a failure.
double numberAsDouble(const Json &value, const char *key)
{
    if (!value.is_number())
        throw VeltoError(QStringLiteral("%1 is not a number").arg(QString::fromUtf8(key)));
    return value.get<double>();
}

qint64 numberTruncated(const Json &value, const char *key)
{
    if (value.is_number_integer())
        return value.get<qint64>();
    return qint64(std::trunc(numberAsDouble(value, key)));
}

} // namespace

const QString AccountIdentity::kSeedKey = QStringLiteral("velto_ed25519_seed_hex");
const QString AccountIdentity::kPublicKeyKey = QStringLiteral("velto_ed25519_pub_hex");
const QString AccountIdentity::kUidHashKey = QStringLiteral("velto_uid_hash");
const QString AccountIdentity::kTicketKey = QStringLiteral("velto_session_ticket");
const QString AccountIdentity::kTicketPublicKeyKey = QStringLiteral("velto_session_ticket_pub");
const QString AccountIdentity::kTicketExpiryKey = QStringLiteral("velto_ticket_exp");
const QString AccountIdentity::kTierKey = QStringLiteral("velto_account_tier");
const QString AccountIdentity::kVipTierKey = QStringLiteral("velto_vip_tier");
const QString AccountIdentity::kVipExpiresAtKey = QStringLiteral("velto_vip_expires_at");
const QString AccountIdentity::kCreditBalanceKey = QStringLiteral("velto_credit_balance");
const QString AccountIdentity::kUsedProxyMbKey = QStringLiteral("velto_used_proxy_mb");
const QString AccountIdentity::kRemainingSharedMbKey = QStringLiteral("velto_remaining_shared_mb");
const QString AccountIdentity::kPlatform = QStringLiteral("macos");
const QString AccountIdentity::kAppVersion = QStringLiteral("1.1.142");
const QString AccountIdentity::kSeedFormatError = QStringLiteral("私钥种子必须是 64 位十六进制字符 (32 Bytes)");
const QString AccountIdentity::kKeySwitchedError =
    QStringLiteral("The account was switched while the request was under way");

AccountIdentity::AccountIdentity()
    : m_verifyFlight(std::make_shared<SingleFlight<bool>>()),
      m_load(std::make_unique<SingleFlight<void>>()),
      m_storeTurns(std::make_shared<StoreTurns>())
{
}

AccountIdentity::~AccountIdentity() = default;

// ---- load status -------------------------------------------------------------

IdentityLoadStatus::IdentityLoadStatus(AccountIdentity &identity) : m_identity(identity)
{
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &IdentityLoadStatus::retryNow);
}

void IdentityLoadStatus::retryNow()
{
    m_retry.stop();
    // The load itself notes its outcome (and arms the next retry).
    runDetached(m_identity.loadIdentity(), "IDENTITY");
}

void IdentityLoadStatus::noteFailed()
{
    if (!m_retry.isActive()) {
        m_retry.start(m_backoff);
        m_backoff = std::min<std::chrono::milliseconds>(m_backoff * 2, kLongestRetry);
    }
    if (!m_failed) {
        m_failed = true;
        emit changed();
    }
}

void IdentityLoadStatus::noteLoaded()
{
    m_retry.stop();
    m_backoff = kFirstRetry;
    if (m_failed) {
        m_failed = false;
        emit changed();
    }
}

// ---- pure helpers ----------------------------------------------------------

bool AccountIdentity::isAcceptableTicket(const QString &ticket)
{
    for (const QChar c : ticket)
        if (c.unicode() < 0x21 || c.unicode() > 0x7e)
            return false;
    return true;
}

QString AccountIdentity::bytesToHex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

QByteArray AccountIdentity::parseSeedHex(const QString &text)
{
    static const QRegularExpression hex64(QStringLiteral("^[0-9a-f]{64}$"));
    const QString clean = text.trimmed().toLower();
    if (clean.size() != 64 || !hex64.match(clean).hasMatch())
        throw VeltoError(kSeedFormatError);
    return QByteArray::fromHex(clean.toLatin1());
}

QByteArray AccountIdentity::publicKeyFromSeed(const QByteArray &seed)
{
    PkeyPtr key = privateKeyFromSeed(seed);
    QByteArray pub(32, '\0');
    size_t len = size_t(pub.size());
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char *>(pub.data()), &len) != 1 || len != 32)
        throw VeltoError(QStringLiteral("Ed25519 public key unavailable"));
    return pub;
}

QByteArray AccountIdentity::signWithSeed(const QByteArray &seed, const QByteArray &message)
{
    PkeyPtr key = privateKeyFromSeed(seed);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        throw VeltoError(QStringLiteral("Ed25519 signing unavailable"));
    QByteArray sig(64, '\0');
    size_t len = size_t(sig.size());
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(sig.data()), &len,
                       reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size())) != 1
        || len != 64)
        throw VeltoError(QStringLiteral("Ed25519 signing failed"));
    return sig;
}

QString AccountIdentity::challengeMessage(const QString &publicKeyHex, const QString &nonce, qint64 timestamp)
{
    return QString::fromStdString(deployment().authProtocolTag) + publicKeyHex + QLatin1Char(':') + nonce
        + QLatin1Char(':') + QString::number(timestamp);
}

int AccountIdentity::ticketHoursLeft() const
{
    const qint64 now = nowSeconds();
    if (now >= m_ticketExpiresAt)
        return 0;
    const qint64 left = m_ticketExpiresAt - now;
    return int((left + 3599) / 3600);
}

QString AccountIdentity::shortIdentityLabel() const
{
    if (m_publicKeyHex.size() < 12)
        return QStringLiteral("VT-初始化中");
    return QStringLiteral("VT-") + m_publicKeyHex.left(6).toUpper() + QStringLiteral("...")
        + m_publicKeyHex.right(6).toUpper();
}

// ---- persistence -------------------------------------------------------------

void AccountIdentity::persistFigure(const QString &key, const QString &value)
{
    PreferenceStore::instance().setString(key, value);
}

void AccountIdentity::persistFigure(const QString &key, double value)
{
    PreferenceStore::instance().setDouble(key, value);
}

QCoro::Task<> AccountIdentity::loadIdentity()
{
    if (identityLoaded(*this))
        co_return;
    const RunGuard alive = m_lifetime.take();
    auto shared = m_load->run([this] { return loadOnce(); });
    try {
        co_await std::move(shared);
    } catch (...) {
        if (alive.isCurrent())
            loadStatus().noteFailed();
        throw;
    }
    if (alive.isCurrent())
        loadStatus().noteLoaded();
}

QCoro::Task<QByteArray> AccountIdentity::loadSeed()
{
    using Answer = CredentialStore::Answer;
    auto &store = CredentialStore::instance();
    const CredentialStore::Copies copies = co_await store.readCopies(kSeedKey);
    const bool plainValid = copies.plain && isStoredSeed(*copies.plain);

    // A valid plain copy is the newest seed (an older installation, or one
    // written while the credential store failed): it is used, and moved into
    // the credential store once that can be read, what it holds there kept
    // aside first. A move that cannot be made now is made at a later start.
    if (plainValid) {
        if (copies.answer == Answer::Read) {
            try {
                if (copies.stored && *copies.stored != *copies.plain)
                    co_await store.keepAside(kSeedKey, *copies.stored);
                co_await store.write(kSeedKey, *copies.plain);
            } catch (const VeltoError &e) {
                vlog("IDENTITY", QStringLiteral("plain seed not moved into the credential store yet: %1").arg(e.message()));
            }
        }
        co_return parseSeedHex(*copies.plain);
    }
    // The credential store may hold the seed it could not hand out: nothing
    // may replace it, nor a new seed be made.
    if (copies.answer == Answer::Failed)
        throw VeltoError(QStringLiteral("The credential store could not be read (%1)").arg(copies.failure));

    const bool storedValid = copies.stored && isStoredSeed(*copies.stored);
    if (copies.plain) {
        // A malformed plain copy never hides a valid seed; it is kept aside
        // before it leaves the preference store.
        vlog("IDENTITY", QStringLiteral("the plain copy of the seed is malformed; kept aside"));
        try {
            co_await store.keepAside(kSeedKey, *copies.plain);
            PreferenceStore::instance().remove(kSeedKey);
        } catch (const VeltoError &e) {
            // Left where it is; with a valid seed beside it nothing needs it
            // gone. Without one, the seed made below would replace it.
            if (!storedValid)
                throw;
            vlog("IDENTITY", QStringLiteral("malformed plain seed left in place: %1").arg(e.message()));
        }
    }
    if (storedValid)
        co_return parseSeedHex(*copies.stored);

    // Neither store holds a valid seed: a new one, stored only where none
    // is. Another copy of the application that stored one first wins.
    if (copies.stored)
        vlog("IDENTITY", QStringLiteral("the stored seed is malformed; kept aside, a new identity is made"));
    QByteArray fresh(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(fresh.data()), int(fresh.size())) != 1)
        throw VeltoError(QStringLiteral("secure random generator unavailable"));
    const CredentialStore::Claim claimed = co_await store.claim(kSeedKey, bytesToHex(fresh), isStoredSeed);
    if (claimed.adopted)
        vlog("IDENTITY", QStringLiteral("another copy of the application stored a seed first; it is used"));
    co_return parseSeedHex(claimed.value);
}

QCoro::Task<> AccountIdentity::loadOnce()
{
    const RunGuard alive = m_lifetime.take();
    // A failed read throws here, before anything is written: a seed the store
    // holds but could not hand out must never be replaced by a new one.
    const QByteArray seed = co_await loadSeed();
    const QByteArray pub = publicKeyFromSeed(seed);
    const QString pubHex = bytesToHex(pub);
    const QString uid = bytesToHex(QCryptographicHash::hash(pub, QCryptographicHash::Sha256));

    // The ticket is only a cache of the last verification: when it cannot be
    // read, the next verification fetches a fresh one.
    QString ticket;
    try {
        const CredentialStore::Entry storedTicket = co_await CredentialStore::instance().readEntry(kTicketKey);
        ticket = storedTicket.value.value_or(QString());
        if (storedTicket.fromPreferences && storedTicket.value)
            co_await CredentialStore::instance().write(kTicketKey, *storedTicket.value);
    } catch (const VeltoError &e) {
        vlog("IDENTITY", QStringLiteral("session ticket unreadable, verifying afresh: %1").arg(e.message()));
    }

    // A ticket is only good for the key it was issued for, and only in a form
    // that can be sent. One stored without its key predates the binding and
    // is kept, unless the stored public key shows that the key has changed
    // since (the public key is written after every seed). Anything else is
    // dropped from the store as well.
    qint64 expiry = PreferenceStore::instance().getInt(kTicketExpiryKey).value_or(0);
    if (!ticket.isEmpty()) {
        const QString owner = PreferenceStore::instance().getString(kTicketPublicKeyKey).value_or(QString());
        const QString storedPub = PreferenceStore::instance().getString(kPublicKeyKey).value_or(QString());
        const bool otherKey = owner.isEmpty() ? (!storedPub.isEmpty() && storedPub != pubHex) : owner != pubHex;
        if (otherKey || !isAcceptableTicket(ticket)) {
            vlog("IDENTITY", otherKey ? QStringLiteral("stored session ticket belongs to another key; dropped")
                                      : QStringLiteral("stored session ticket is malformed; dropped"));
            ticket.clear();
            expiry = 0;
            try {
                co_await clearStoredTicket();
            } catch (const VeltoError &e) {
                vlog("IDENTITY", QStringLiteral("dropped session ticket not cleared from the store: %1").arg(e.message()));
            }
        }
    }

    if (!alive.isCurrent())
        co_return;
    // Looked up after the last wait: the store may have been replaced meanwhile.
    auto &prefs = PreferenceStore::instance();
    const QString tier = prefs.getString(kTierKey).value_or(QStringLiteral("free"));
    const QString vipTier = prefs.getString(kVipTierKey).value_or(QStringLiteral("standard"));
    const QString vipExpiresAt = prefs.getString(kVipExpiresAtKey).value_or(QString());
    const double credit = prefs.getDouble(kCreditBalanceKey).value_or(0);
    const double used = prefs.getDouble(kUsedProxyMbKey).value_or(0);
    const double remaining = prefs.getDouble(kRemainingSharedMbKey).value_or(500);

    prefs.setString(kPublicKeyKey, pubHex);
    prefs.setString(kUidHashKey, uid);

    // Only a complete load fills the fields, so a failed one can be retried.
    m_seedHex = bytesToHex(seed);
    m_publicKeyHex = pubHex;
    m_uidHash = uid;
    m_sessionTicket = ticket;
    m_ticketExpiresAt = expiry;
    m_tier = tier;
    m_vipTier = vipTier;
    m_vipExpiresAt = vipExpiresAt;
    m_creditBalance = credit;
    m_usedProxyMb = used;
    m_remainingSharedMb = remaining;
    vlog("IDENTITY", QStringLiteral("identity loaded: %1").arg(shortIdentityLabel()));
}

// ---- device hash ---------------------------------------------------------------

QCoro::Task<QString> AccountIdentity::computeDeviceHash()
{
    if (m_deviceHash)
        co_return QString(*m_deviceHash);  // a copy: QCoro moves from a returned lvalue

    QString value;
    const RunGuard alive = m_lifetime.take();
    const ProcessResult ioreg = co_await ProcessRunner::run(ioregProgram(), ioregArguments(), kIoregTimeout);
    if (!alive.isCurrent())
        co_return QString();
    if (ioreg.succeeded()) {
        const auto m = ioregUuidLine().match(ioreg.outputText());
        if (m.hasMatch())
            value = m.captured(1);
    }
    if (value.isEmpty())
        value = kPlatform + QLatin1Char(':') + QSysInfo::machineHostName();

    const QByteArray salted = (QString::fromStdString(deployment().deviceHashSalt) + value).toUtf8();
    // Another computation may have finished while this one waited.
    if (!m_deviceHash)
        m_deviceHash = bytesToHex(QCryptographicHash::hash(salted, QCryptographicHash::Sha256));
    co_return QString(*m_deviceHash);  // a copy: QCoro moves from a returned lvalue
}

// ---- handshake ---------------------------------------------------------------

QCoro::Task<bool> AccountIdentity::verifyWithServer(ControlPlaneApi api, QString regionCode)
{
    // The key and its handshake as they are now: a switch meanwhile replaces
    // both, and this call's result then no longer counts.
    const RunGuard key = keyGuard();
    const std::shared_ptr<SingleFlight<bool>> flight = m_verifyFlight;
    // The shared run is started outside the co_await expression: GCC 12
    // destroys a capturing closure built inside one twice.
    auto shared = flight->run([this, api, regionCode, key] { return verifyOnce(api, regionCode, key); });
    const bool verified = co_await std::move(shared);
    co_return verified && key.isCurrent();
}

QCoro::Task<bool> AccountIdentity::verifyOnce(ControlPlaneApi api, QString regionCode, RunGuard key)
{
    // After every wait: a key switched meanwhile drops the run, and nothing
    // it learnt (ticket, figures) reaches the new key.
    auto switched = [&key] {
        if (key.isCurrent())
            return false;
        vlog("IDENTITY", QStringLiteral("key switched during verification; its result is dropped"));
        return true;
    };
    try {
        co_await loadIdentity();
        if (switched())
            co_return false;
        const QString deviceHash = co_await computeDeviceHash();
        if (switched())
            co_return false;
        const QString pubHex = m_publicKeyHex;
        const QString seedHex = m_seedHex;

        Json challengeBody = Json::object();
        challengeBody["pubkey_hex"] = sstr(pubHex);
        const ControlPlaneReply challenge = co_await api.withEndpointFailover(
            postRequest(api, challengePath(), QString::fromStdString(dumpJson(challengeBody)), kChallengeTimeout), true);
        if (switched())
            co_return false;
        if (challenge.status != 200) {
            vlog("IDENTITY", QStringLiteral("challenge refused: HTTP %1").arg(challenge.status));
            co_return false;
        }
        const Json challengeJson = challenge.json();
        const QString nonce = isPresent(challengeJson, "nonce") ? jsonTextFormQ(challengeJson["nonce"]) : QString();
        const qint64 timestamp =
            numberTruncated(challengeJson.contains("timestamp") ? challengeJson["timestamp"] : Json(), "timestamp");

        const QByteArray message = challengeMessage(pubHex, nonce, timestamp).toUtf8();
        const QString signatureHex = bytesToHex(signWithSeed(parseSeedHex(seedHex), message));

        Json verifyBody = Json::object();
        verifyBody["pubkey_hex"] = sstr(pubHex);
        verifyBody["nonce"] = sstr(nonce);
        verifyBody["timestamp"] = timestamp;
        verifyBody["signature_hex"] = sstr(signatureHex);
        verifyBody["platform"] = sstr(kPlatform);
        verifyBody["app_version"] = sstr(kAppVersion);
        verifyBody["country_code"] = sstr(regionCode);
        verifyBody["device_hash"] = sstr(deviceHash);
        const ControlPlaneReply reply = co_await api.withEndpointFailover(
            postRequest(api, verifyPath(), QString::fromStdString(dumpJson(verifyBody)), kVerifyTimeout), false);
        if (switched())
            co_return false;
        if (reply.status != 200) {
            vlog("IDENTITY", QStringLiteral("verify refused: HTTP %1").arg(reply.status));
            co_return false;
        }
        const Json body = reply.json();
        const auto code = body.find("code");
        if (code == body.end() || !code->is_number() || code->get<double>() != 200.0) {
            vlog("IDENTITY", QStringLiteral("verify refused: code %1")
                                 .arg(code == body.end() ? QStringLiteral("none") : jsonTextFormQ(*code)));
            co_return false;
        }

        // Every value is read and checked before any field changes: a reply
        // with a value of the wrong kind, or a ticket that could not be sent
        // as a header, changes nothing and is never stored.
        const QString tier = isPresent(body, "tier") ? jsonTextFormQ(body["tier"]) : QStringLiteral("free");
        const QString vipExpiresAt = isPresent(body, "vip_expires_at") ? jsonTextFormQ(body["vip_expires_at"]) : QString();
        const double credit = isPresent(body, "credit_balance") ? numberAsDouble(body["credit_balance"], "credit_balance") : 0;
        const std::optional<double> used = isPresent(body, "used_proxy_mb")
                                               ? std::optional<double>(numberAsDouble(body["used_proxy_mb"], "used_proxy_mb"))
                                               : std::nullopt;
        const std::optional<double> remaining =
            isPresent(body, "remaining_shared_mb")
                ? std::optional<double>(numberAsDouble(body["remaining_shared_mb"], "remaining_shared_mb"))
                : std::nullopt;
        const QString ticket = isPresent(body, "session_ticket") ? jsonTextFormQ(body["session_ticket"]) : QString();
        const qint64 expiry = isPresent(body, "expires_at") ? numberTruncated(body["expires_at"], "expires_at") : 0;
        if (!isAcceptableTicket(ticket))
            throw VeltoError(QStringLiteral("session ticket holds characters other than visible ASCII"));

        m_verified = true;
        m_tier = tier;
        m_vipExpiresAt = vipExpiresAt;
        m_creditBalance = credit;
        if (used)
            m_usedProxyMb = *used;
        if (remaining)
            m_remainingSharedMb = *remaining;
        m_sessionTicket = ticket;
        m_ticketExpiresAt = expiry;

        persistFigure(kTierKey, m_tier);
        persistFigure(kVipExpiresAtKey, m_vipExpiresAt);
        persistFigure(kCreditBalanceKey, m_creditBalance);
        persistFigure(kUsedProxyMbKey, m_usedProxyMb);
        persistFigure(kRemainingSharedMbKey, m_remainingSharedMb);
        const bool stored = co_await persistTicket(ticket, expiry, pubHex, key);
        if (!stored || switched())
            co_return false;
        vlog("IDENTITY", QStringLiteral("verified %1, tier %2, ticket valid for %3 h")
                             .arg(shortIdentityLabel(), m_tier)
                             .arg(ticketHoursLeft()));
        co_return true;
    } catch (const std::exception &e) {
        vlog("IDENTITY", QStringLiteral("verification failed: %1").arg(errorMessage(e).left(200)));
    } catch (...) {
        vlog("IDENTITY", QStringLiteral("verification failed"));
    }
    co_return false;
}

QCoro::Task<bool> AccountIdentity::persistTicket(QString ticket, qint64 expiresAt, QString ownerPublicKeyHex,
                                                 RunGuard key)
{
    const std::shared_ptr<StoreTurns> turns = m_storeTurns;
    co_await turns->take();
    const StoreTurn turn(turns);
    // The stored key changes only in a store turn, so while this one lasts
    // the key checked here is the key stored.
    if (key.isStale())
        co_return false;
    // Key first: until the ticket itself is written, the old ticket stands,
    // and it was issued for this same key.
    PreferenceStore::instance().setString(kTicketPublicKeyKey, ownerPublicKeyHex);
    co_await CredentialStore::instance().write(kTicketKey, ticket);
    PreferenceStore::instance().setInt(kTicketExpiryKey, expiresAt);
    co_return true;
}

QCoro::Task<QString> AccountIdentity::ensureTicket(ControlPlaneApi api, QString regionCode)
{
    const RunGuard alive = m_lifetime.take();
    co_await loadIdentity();
    if (!alive.isCurrent())
        co_return QString();
    if (m_sessionTicket.isEmpty() || m_ticketExpiresAt - nowSeconds() < kTicketRefreshMarginSeconds) {
        co_await verifyWithServer(api, regionCode);
        if (!alive.isCurrent())
            co_return QString();
    }
    co_return QString(m_sessionTicket);  // a copy: QCoro moves from a returned lvalue
}

QCoro::Task<> AccountIdentity::importIdentitySeed(ControlPlaneApi api, QString seedText, QString regionCode)
{
    const QByteArray seed = parseSeedHex(seedText);
    const RunGuard alive = m_lifetime.take();
    // A first load still under way would otherwise put the old key back.
    co_await loadIdentity();
    if (!alive.isCurrent())
        co_return;
    const QString seedHex = bytesToHex(seed);
    // The public key is 64 hex digits too, and the one "Copy Key" hands out:
    // taken for a seed it would switch to an empty account of its own.
    if (seedHex == m_publicKeyHex)
        throw VeltoError(velto::tr(kPublicKeyImportText));
    const QByteArray pub = publicKeyFromSeed(seed);
    const QString pubHex = bytesToHex(pub);
    const QString uid = bytesToHex(QCryptographicHash::hash(pub, QCryptographicHash::Sha256));

    {
        // The old key's ticket leaves the store before the new key enters it;
        // a ticket write in flight finishes first (it is for the old key, still
        // stored), and one that comes later finds the key switched.
        const std::shared_ptr<StoreTurns> turns = m_storeTurns;
        co_await turns->take();
        const StoreTurn turn(turns);
        if (!alive.isCurrent())
            co_return;
        // The old seed is the only key to its account: kept aside before
        // anything changes (an import that cannot keep it changes nothing).
        const QString oldSeedHex = m_seedHex;
        if (!oldSeedHex.isEmpty() && oldSeedHex != seedHex)
            co_await CredentialStore::instance().keepAside(kSeedKey, oldSeedHex);
        co_await clearStoredTicket();
        co_await CredentialStore::instance().write(kSeedKey, seedHex);
        if (!alive.isCurrent())
            co_return;
        PreferenceStore::instance().setString(kPublicKeyKey, pubHex);
        PreferenceStore::instance().setString(kUidHashKey, uid);

        // The switch in memory: verifications in flight for the old key go
        // stale, and new ones start a handshake of their own.
        m_keyRuns->advance();
        m_verifyFlight = std::make_shared<SingleFlight<bool>>();
        m_seedHex = seedHex;
        m_publicKeyHex = pubHex;
        m_uidHash = uid;
        m_verified = false;
        m_sessionTicket.clear();
        m_ticketExpiresAt = 0;
    }
    vlog("IDENTITY", QStringLiteral("identity imported: %1").arg(shortIdentityLabel()));
    emit m_loadStatus.keySwitched();
    co_await verifyWithServer(api, regionCode);
}

// ---- account figures -----------------------------------------------------------

void AccountIdentity::applyAccountUpdate(const Json &account)
{
    if (!account.is_object())
        return;
    if (isPresent(account, "tier")) {
        m_tier = jsonTextFormQ(account["tier"]);
        persistFigure(kTierKey, m_tier);
    }
    if (isPresent(account, "vip_expires_at")) {
        m_vipExpiresAt = jsonTextFormQ(account["vip_expires_at"]);
        persistFigure(kVipExpiresAtKey, m_vipExpiresAt);
    }
    if (auto it = account.find("credit_balance"); it != account.end() && it->is_number()) {
        m_creditBalance = it->get<double>();
        persistFigure(kCreditBalanceKey, m_creditBalance);
    }
    if (auto it = account.find("remaining_shared_mb"); it != account.end() && it->is_number()) {
        m_remainingSharedMb = it->get<double>();
        persistFigure(kRemainingSharedMbKey, m_remainingSharedMb);
    }
}

void AccountIdentity::applyTrafficReconciliation(double usedMb, std::optional<double> creditBalance,
                                                 std::optional<double> remainingSharedMb, std::optional<QString> tier)
{
    const bool tierApplied = tier && !tier->isEmpty();
    if (tierApplied)
        m_tier = *tier;
    m_usedProxyMb = usedMb;
    if (creditBalance)
        m_creditBalance = *creditBalance;
    if (remainingSharedMb)
        m_remainingSharedMb = *remainingSharedMb;

    persistFigure(kUsedProxyMbKey, m_usedProxyMb);
    if (tierApplied)
        persistFigure(kTierKey, m_tier);
    if (creditBalance)
        persistFigure(kCreditBalanceKey, m_creditBalance);
    if (remainingSharedMb)
        persistFigure(kRemainingSharedMbKey, m_remainingSharedMb);
}

} // namespace velto
