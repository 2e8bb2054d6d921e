/*
 * Encrypts and decrypts shadowsocks AEAD streams with OpenSSL. HKDF turns the master key and a
 * salt into a subkey; seal() sends its own salt first, and open() takes the peer's salt off the
 * front of the input. Sending and receiving have separate subkeys and nonces but share one EVP
 * context, which is set up again for every chunk. Chunks must be opened in the order they were
 * sealed, since both ends count nonces. State remembers how far open() got, so input may be split
 * at any byte.
 */
#include "tools/vt_engine/shadowsocks_cipher.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace velto {

namespace {

constexpr int kNonceSize = 12;

// The null result serves both as the answer of supports() and as the constructor's reason to
// reject a method.
const char *cipherName(const QString &method)
{
    if (method == "aes-128-gcm")
        return "AES-128-GCM";
    if (method == "aes-256-gcm")
        return "AES-256-GCM";
    if (method == "chacha20-ietf-poly1305" || method == "chacha20-poly1305")
        return "ChaCha20-Poly1305";
    return nullptr;
}

QByteArray hkdfSha1(const QByteArray &key, const QByteArray &salt, int size)
{
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf)
        throw std::runtime_error("HKDF is not available");
    EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
    // The context keeps its own reference to the KDF, so this one can be dropped at once.
    EVP_KDF_free(kdf);
    static char digest[] = "SHA1";
    // Passed with sizeof(info) - 1, which is 9 bytes: counting the terminating zero would yield a
    // different subkey.
    static char info[] = "ss-subkey";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char *>(key.constData()), size_t(key.size())),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<char *>(salt.constData()), size_t(salt.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof(info) - 1), OSSL_PARAM_construct_end()};
    QByteArray out(size, '\0');
    const int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char *>(out.data()), size_t(size), params);
    EVP_KDF_CTX_free(ctx);
    if (ok != 1)
        throw std::runtime_error("HKDF failed");
    return out;
}

// The nonce is a little-endian counter, advanced after every seal or open.
void increment(unsigned char *nonce)
{
    // A byte that wraps to 0 carries into the next one, and any other result ends the loop: FF 00
    // becomes 00 01.
    for (int i = 0; i < kNonceSize; ++i)
        if (++nonce[i] != 0)
            break;
}

} // namespace

struct ShadowsocksCipher::State {
    EVP_CIPHER *cipher = nullptr;
    EVP_CIPHER_CTX *ctx = nullptr;
    QByteArray masterKey;
    int keySize = 0;
    // sending
    bool sentSalt = false;
    QByteArray sendKey;
    unsigned char sendNonce[kNonceSize] = {};
    // receiving
    bool haveSalt = false;
    QByteArray receiveKey;
    unsigned char receiveNonce[kNonceSize] = {};
    QByteArray pending;
    // -1 means a sealed length comes next; 0 or more means the length is already opened and a
    // payload of that size is due.
    int expectedPayload = -1; // length of the payload chunk being awaited

    // Appends size + 16 bytes to out, the ciphertext and then its tag. The nonce advances only on
    // success, because the peer advances its own once per opened chunk.
    bool sealOne(const unsigned char *plain, int size, QByteArray &out)
    {
        if (EVP_EncryptInit_ex2(
                ctx, cipher, reinterpret_cast<const unsigned char *>(sendKey.constData()), sendNonce, nullptr) != 1)
            return false;
        const int at = int(out.size());
        out.resize(at + size + kTagSize);
        // Taken after the resize, which may move the buffer.
        auto *dst = reinterpret_cast<unsigned char *>(out.data()) + at;
        int len = 0, fin = 0;
        if (EVP_EncryptUpdate(ctx, dst, &len, plain, size) != 1)
            return false;
        if (EVP_EncryptFinal_ex(ctx, dst + len, &fin) != 1)
            return false;
        if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, dst + size) != 1)
            return false;
        increment(sendNonce);
        return true;
    }

    // Expects the tag in the last 16 bytes of sealed, so size must be at least 16. The tag is
    // checked only by the final call; when this returns false, out may already hold unverified
    // bytes that must not be used.
    bool openOne(const unsigned char *sealed, int size, QByteArray &out)
    {
        const int plainSize = size - kTagSize;
        if (EVP_DecryptInit_ex2(ctx, cipher, reinterpret_cast<const unsigned char *>(receiveKey.constData()),
                receiveNonce, nullptr) != 1)
            return false;
        out.resize(plainSize);
        int len = 0, fin = 0;
        if (EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &len, sealed, plainSize) != 1)
            return false;
        if (EVP_CIPHER_CTX_ctrl(
                ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<unsigned char *>(sealed + plainSize)) != 1)
            return false;
        if (EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + len, &fin) != 1)
            return false;
        increment(receiveNonce);
        return true;
    }
};

bool ShadowsocksCipher::supports(const QString &method)
{
    return cipherName(method) != nullptr;
}

int ShadowsocksCipher::keySize(const QString &method)
{
    // An unknown method also gives 32; the constructor is what rejects it.
    return method == "aes-128-gcm" ? 16 : 32;
}

QByteArray ShadowsocksCipher::passwordKey(const QString &password, int size)
{
    const QByteArray secret = password.toUtf8();
    QByteArray key;
    QByteArray previous;
    // Each MD5 round adds 16 bytes and feeds on the digest before it. A 16-byte key takes one
    // round; a 32-byte key takes two, the second hashing the first digest followed by the
    // password.
    while (key.size() < size) {
        const QByteArray input = previous + secret;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(input.constData(), size_t(input.size()), digest, &len, EVP_md5(), nullptr);
        previous = QByteArray(reinterpret_cast<const char *>(digest), int(len));
        key += previous;
    }
    return key.left(size);
}

ShadowsocksCipher::ShadowsocksCipher(const QString &method, const QByteArray &masterKey)
    : d(new State)
{
    const char *name = cipherName(method);
    if (!name)
        throw std::runtime_error("unsupported shadowsocks method");
    d->cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    d->ctx = EVP_CIPHER_CTX_new();
    if (!d->cipher || !d->ctx)
        throw std::runtime_error("cipher is not available");
    d->masterKey = masterKey;
    // Also used as the salt length and the subkey length, so the master key must have exactly the
    // size keySize() gives for the method.
    d->keySize = int(masterKey.size());
}

ShadowsocksCipher::~ShadowsocksCipher()
{
    EVP_CIPHER_CTX_free(d->ctx);
    EVP_CIPHER_free(d->cipher);
}

QByteArray ShadowsocksCipher::seal(const QByteArray &plain)
{
    QByteArray out;
    // Happens once per object, even for empty input: a first call with no data returns just the
    // salt, a later one returns nothing.
    if (!d->sentSalt) {
        QByteArray salt(d->keySize, '\0');
        RAND_bytes(reinterpret_cast<unsigned char *>(salt.data()), d->keySize);
        d->sendKey = hkdfSha1(d->masterKey, salt, d->keySize);
        d->sentSalt = true;
        out += salt;
    }
    const auto *src = reinterpret_cast<const unsigned char *>(plain.constData());
    int offset = 0;
    while (offset < plain.size()) {
        // Splits 20000 bytes into chunks of 16383 and 3617. Each chunk costs 34 extra bytes, 2 for
        // the length and 16 for each tag, so the output is 20068 bytes plus any salt.
        const int n = qMin(kMaxPayload, int(plain.size()) - offset);
        // The length is big-endian: 3617 becomes 0E 21.
        const unsigned char length[2] = {
            static_cast<unsigned char>((n >> 8) & 0x3F), static_cast<unsigned char>(n & 0xFF)};
        if (!d->sealOne(length, 2, out) || !d->sealOne(src + offset, n, out))
            throw std::runtime_error("shadowsocks seal failed");
        offset += n;
    }
    return out;
}

// True also means that more input is needed, with the remainder kept in pending. After false,
// plain may still hold chunks from this call that passed authentication.
bool ShadowsocksCipher::open(const QByteArray &cipherText, QByteArray &plain)
{
    d->pending += cipherText;
    if (!d->haveSalt) {
        if (d->pending.size() < d->keySize)
            return true;
        d->receiveKey = hkdfSha1(d->masterKey, d->pending.left(d->keySize), d->keySize);
        d->pending.remove(0, d->keySize);
        d->haveSalt = true;
    }
    for (;;) {
        if (d->expectedPayload < 0) {
            if (d->pending.size() < 2 + kTagSize)
                return true;
            QByteArray length;
            if (!d->openOne(reinterpret_cast<const unsigned char *>(d->pending.constData()), 2 + kTagSize, length))
                return false;
            d->pending.remove(0, 2 + kTagSize);
            // The mask drops the top two bits, so the length cannot exceed 16383.
            d->expectedPayload =
                ((static_cast<unsigned char>(length[0]) << 8) | static_cast<unsigned char>(length[1])) & kMaxPayload;
        }
        // The length chunk has already used its nonce and left pending, so a later call must
        // resume here from expectedPayload and not open it again.
        if (d->pending.size() < d->expectedPayload + kTagSize)
            return true;
        QByteArray chunk;
        if (!d->openOne(
                reinterpret_cast<const unsigned char *>(d->pending.constData()), d->expectedPayload + kTagSize, chunk))
            return false;
        d->pending.remove(0, d->expectedPayload + kTagSize);
        d->expectedPayload = -1;
        plain += chunk;
    }
}

} // namespace velto
