/*
 * Turns a base64 payload into text by way of AES-256-GCM in OpenSSL. decrypt checks the encoding
 * and length, cuts the bytes into nonce, ciphertext and tag, gets its key through keyTextFor and
 * deriveKey, and returns text only once the tag has verified. The calls share no state, and the
 * failures it tests for leave as a VeltoError.
 */
#include "app/control_plane/encrypted_payload.h"

#include "app/platform/deployment.h"
#include "app/platform/velto_error.h"

#include <QStringDecoder>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <memory>

namespace velto {

namespace {

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

} // namespace

QByteArray EncryptedPayload::deriveKey(const QString &keyText)
{
    // The digest is 32 bytes, exactly the key length AES-256 takes, whatever the length of the
    // text.
    const QByteArray bytes = keyText.toUtf8();
    QByteArray digest(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char *>(bytes.constData()), size_t(bytes.size()),
           reinterpret_cast<unsigned char *>(digest.data()));
    return digest;
}

QString EncryptedPayload::keyTextFor(const QString &enc, const QString &ticket)
{
    // Both conditions must hold: the dynamic scheme with an empty ticket, like any other enc
    // value, falls through to the shared passphrase.
    if (enc == QLatin1String("aes-256-gcm-dyn") && !ticket.isEmpty())
        return QString::fromStdString(deployment().dynamicKeyPrefix) + ticket;
    return QString::fromStdString(deployment().payloadPassphrase);
}

QString EncryptedPayload::decrypt(const QString &payloadText, const QString &enc, const QString &ticket)
{
    const auto decoded = QByteArray::fromBase64Encoding(payloadText.toLatin1(),
                                                        QByteArray::Base64Encoding
                                                            | QByteArray::AbortOnBase64DecodingErrors);
    // Latin-1 conversion would turn other characters into '?', which the
    // decoder then refuses as well.
    if (!decoded || payloadText.size() % 4 != 0)
        throw VeltoError(QStringLiteral("FormatException: Invalid base64 payload"));
    if (enc == QLatin1String("b64"))
        throw VeltoError(QStringLiteral("Plaintext payload disabled"));

    const QByteArray &bytes = *decoded;
    const qsizetype n = bytes.size();
    // 28 bytes is the least that can hold nonce and tag, and the check keeps the ciphertext length
    // below from going negative. Of 40 bytes, 12 are nonce, 12 ciphertext and 16 tag.
    if (n < kNonceBytes + kTagBytes)
        throw VeltoError(QStringLiteral("Invalid encrypted payload length (%1 bytes)").arg(n));

    const QByteArray nonce = bytes.left(kNonceBytes);
    const QByteArray cipherText = bytes.mid(kNonceBytes, n - kNonceBytes - kTagBytes);
    QByteArray tag = bytes.right(kTagBytes);
    const QByteArray key = deriveKey(keyTextFor(enc, ticket));

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        throw VeltoError(QStringLiteral("Cipher unavailable"));
    auto u = [](const QByteArray &b) { return reinterpret_cast<const unsigned char *>(b.constData()); };
    // The nonce length has to be set after the cipher is chosen and before the nonce itself is
    // loaded, hence two init calls.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) != 1)
        throw VeltoError(QStringLiteral("Cipher unavailable"));

    QByteArray plain(cipherText.size() + 16, '\0');
    int outLen = 0;
    // A 28-byte payload has no ciphertext and skips this step, yet its tag is still checked below.
    if (!cipherText.isEmpty()
        && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()), &outLen, u(cipherText),
                             int(cipherText.size())) != 1)
        throw VeltoError(QStringLiteral("AES-GCM authentication failed: the payload or its key is wrong"));
    // GCM output is unverified until DecryptFinal compares the tag, which therefore has to be set
    // before that call.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1)
        throw VeltoError(QStringLiteral("Cipher unavailable"));
    int finalLen = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()) + outLen, &finalLen) != 1)
        throw VeltoError(QStringLiteral("AES-GCM authentication failed: the payload or its key is wrong"));
    plain.truncate(outLen + finalLen);

    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    // Assigning to QString runs the conversion, so hasError can be asked only after this line.
    QString text = decoder.decode(plain);
    if (decoder.hasError())
        throw VeltoError(QStringLiteral("FormatException: Invalid UTF-8 in decrypted payload"));
    return text;
}

} // namespace velto
