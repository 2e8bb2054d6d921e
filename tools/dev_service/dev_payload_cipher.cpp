/*
 * Encrypts a payload with AES-256-GCM through OpenSSL. encryptRaw() does the work and returns
 * nonce, ciphertext and tag as one array; encrypt() turns that into base64 text. A wrong nonce
 * length or a failed OpenSSL step throws, so a caller never gets a partial result.
 */
#include "dev_payload_cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <memory>
#include <stdexcept>

namespace velto::dev {

QByteArray DevPayloadCipher::encryptRaw(const QByteArray &plain, const QString &keyText, const QByteArray &givenNonce)
{
    const QByteArray keyBytes = keyText.toUtf8();
    unsigned char key[SHA256_DIGEST_LENGTH];
    // Hashing gives the 32 bytes AES-256 needs, whatever the length of the text.
    SHA256(reinterpret_cast<const unsigned char *>(keyBytes.constData()), size_t(keyBytes.size()), key);

    QByteArray nonce = givenNonce;
    if (nonce.isEmpty()) {
        nonce.resize(12);
        if (RAND_bytes(reinterpret_cast<unsigned char *>(nonce.data()), 12) != 1)
            throw std::runtime_error("no random bytes");
    }
    if (nonce.size() != 12)
        throw std::invalid_argument("nonce must be 12 bytes");

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // GCM does not pad: 5 plain bytes give 5 of ciphertext, so 12 + 5 + 16 = 33 bytes are
    // returned. The spare 16 are cut off below.
    QByteArray out(plain.size() + 16, '\0');
    int len = 0;
    int total = 0;
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    // The nonce length has to be set after the cipher is chosen and before key and nonce are
    // loaded.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key,
                              reinterpret_cast<const unsigned char *>(nonce.constData())) != 1)
        throw std::runtime_error("cipher setup failed");
    if (!plain.isEmpty()) {
        if (EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char *>(plain.constData()),
                              int(plain.size())) != 1)
            throw std::runtime_error("encrypt failed");
        total = len;
    }
    // Needed even for an empty payload, because the tag can be read only after this call.
    if (EVP_EncryptFinal_ex(ctx.get(), o + total, &len) != 1)
        throw std::runtime_error("encrypt failed");
    total += len;
    out.truncate(total);
    QByteArray tag(16, '\0');
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1)
        throw std::runtime_error("tag failed");
    return nonce + out + tag;
}

QString DevPayloadCipher::encrypt(const QByteArray &plain, const QString &keyText, const QByteArray &nonce)
{
    return QString::fromLatin1(encryptRaw(plain, keyText, nonce).toBase64());
}

} // namespace velto::dev
