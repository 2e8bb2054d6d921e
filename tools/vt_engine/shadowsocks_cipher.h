#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

namespace velto {

// One direction of a shadowsocks AEAD stream: a salt, then chunks of
// [sealed 2-byte length][sealed payload], each seal using the next nonce.
class ShadowsocksCipher {
public:
    static constexpr int kTagSize = 16;
    static constexpr int kMaxPayload = 0x3FFF;

    // True for the AEAD methods this engine speaks.
    static bool supports(const QString &method);
    static int keySize(const QString &method);
    // The master key from the password (MD5 chain, as OpenSSL's EVP_BytesToKey).
    static QByteArray passwordKey(const QString &password, int size);

    ShadowsocksCipher(const QString &method, const QByteArray &masterKey);
    ~ShadowsocksCipher();
    ShadowsocksCipher(const ShadowsocksCipher &) = delete;
    ShadowsocksCipher &operator=(const ShadowsocksCipher &) = delete;

    // Sending side: the first call returns the fresh salt in front of the chunks.
    QByteArray seal(const QByteArray &plain);

    // Receiving side: appends what is complete to `plain`; false when a chunk
    // fails authentication (wrong password or method, or a tampered stream).
    bool open(const QByteArray &cipherText, QByteArray &plain);

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace velto
