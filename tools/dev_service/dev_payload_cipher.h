#pragma once

#include <QByteArray>
#include <QString>

namespace velto::dev {

// The service side of encrypted payloads: base64 of nonce(12) | AES-256-GCM
// ciphertext | tag(16), keyed by the SHA-256 of a key text.
class DevPayloadCipher {
public:
    DevPayloadCipher() = delete;

    // A fresh random nonce unless one is given (tests want fixed vectors).
    static QString encrypt(const QByteArray &plain, const QString &keyText, const QByteArray &nonce = {});
    // Raw bytes (nonce | ciphertext | tag) before base64.
    static QByteArray encryptRaw(const QByteArray &plain, const QString &keyText, const QByteArray &nonce = {});
};

} // namespace velto::dev
