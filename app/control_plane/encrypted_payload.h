#pragma once

#include <QByteArray>
#include <QString>

namespace velto {

// Payloads the control plane sends encrypted (node lists, the discovery
// manifest): base64 of nonce(12) | AES-256-GCM ciphertext | tag(16).
class EncryptedPayload {
public:
    EncryptedPayload() = delete;

    static constexpr int kNonceBytes = 12;
    static constexpr int kTagBytes = 16;

    // The plaintext (strict UTF-8). The key is the SHA-256 of the shared
    // passphrase, or of the dynamic key prefix + ticket for "aes-256-gcm-dyn"
    // with a non-empty ticket. Throws VeltoError on every failure.
    static QString decrypt(const QString &payloadText, const QString &enc, const QString &ticket = {});

    // The key text decrypt would use for enc and ticket.
    static QString keyTextFor(const QString &enc, const QString &ticket);

    // SHA-256 of the UTF-8 bytes of keyText.
    static QByteArray deriveKey(const QString &keyText);
};

} // namespace velto
