/*
 * Tests the decryption of control-plane payloads, which are base64 text around a 12-byte nonce,
 * the AES-GCM ciphertext and a 16-byte tag. The fixture installs a known passphrase and dynamic
 * key prefix in the deployment values, which decrypt reads, and puts the real values back
 * afterwards. Fixed vectors tie the format to an independent implementation; the other cases build
 * payloads with the development cipher and vary the key, the enc name or single bytes. Failures
 * are compared through failureOf, which turns a VeltoError into its message.
 */
#include "app/control_plane/control_plane_api.h"
#include "app/control_plane/encrypted_payload.h"
#include "app/platform/deployment.h"
#include "app/platform/velto_error.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"
#include "tools/dev_service/dev_payload_cipher.h"

#include <gtest/gtest.h>

using velto::ControlPlaneApi;
using velto::EncryptedPayload;
using velto::VeltoError;
using velto::dev::DevPayloadCipher;

namespace {

// Twelve bytes, the nonce size of this format. Keeping it fixed makes the payloads the same on
// each run.
const QByteArray kNonce = QByteArray::fromHex("000102030405060708090a0b");

class EncryptedPayloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto::testing::ensureApp();
        auto values = velto::deployment();
        // Must stay equal to passphrase() below: the tests encrypt with that one and decrypt reads
        // this one.
        values.payloadPassphrase = "known-answer-passphrase-0123456789";
        values.dynamicKeyPrefix = "dyn-prefix-for-tests:";
        velto::setDeploymentForTesting(values);
    }
    void TearDown() override { velto::resetDeploymentForTesting(); }

    static QString passphrase() { return QStringLiteral("known-answer-passphrase-0123456789"); }

    // Returns the message of the expected failure. If decryption succeeds it records a test
    // failure and returns an empty string, so callers that test for a non-empty message fail too.
    // Exceptions of other types pass through to the test framework.
    static QString failureOf(const QString &payload, const QString &enc, const QString &ticket = {})
    {
        try {
            EncryptedPayload::decrypt(payload, enc, ticket);
        } catch (const VeltoError &e) {
            return e.message();
        }
        ADD_FAILURE() << "decrypted";
        return {};
    }
};

// Vectors made with another AES-GCM implementation (Python's cryptography)
// under SHA-256("known-answer-passphrase-0123456789"), nonce 00..0b.
TEST_F(EncryptedPayloadTest, DecryptsIndependentlyMadeVectors)
{
    // The first 16 base64 characters decode to the nonce 00..0b. The "é" in the expected text
    // shows that the plaintext is read as UTF-8, not byte by byte.
    EXPECT_EQ(EncryptedPayload::decrypt(
                  QStringLiteral("AAECAwQFBgcICQoL7NZRBWyWWeNix/dT4aUYX2ZZiWlpCQ0LjJn/uAh/wUzODML3nqmzXYrqyl3hVx8HXMNGxlaMe6URsEP/"),
                  QStringLiteral("aes-256-gcm")),
              QStringLiteral("{\"endpoints\":[\"https://a.example\"],\"t\":\"é\"}"));
    // 28 bytes: nonce and tag around an empty ciphertext.
    EXPECT_EQ(EncryptedPayload::decrypt(QStringLiteral("AAECAwQFBgcICQoLKYCFwXPfazkseFqgrVuYMA=="),
                                        QStringLiteral("aes-256-gcm")),
              QString());
}

TEST_F(EncryptedPayloadTest, KeyFollowsEncAndTicket)
{
    const QByteArray plain = "{\"nodes\":[]}";
    // The same plaintext under two keys, so whether a case opens depends on the key that decrypt
    // picks and on nothing else.
    const QString withPassphrase = DevPayloadCipher::encrypt(plain, passphrase(), kNonce);
    const QString withTicket = DevPayloadCipher::encrypt(plain, QStringLiteral("dyn-prefix-for-tests:ticket-1"), kNonce);

    struct Case {
        const char *name;
        QString payload;
        QString enc;
        QString ticket;
        bool opens;
    };
    // The ticket matters only when enc is aes-256-gcm-dyn and a ticket is given. With ticket-1 the
    // key text is "dyn-prefix-for-tests:ticket-1", which opens withTicket; with ticket-2 the key
    // differs and the GCM tag no longer matches. In the other combinations the passphrase is used,
    // which is why the last case fails although its ticket is the right one.
    const std::vector<Case> cases = {
        {"default enc uses the passphrase", withPassphrase, QStringLiteral("aes-256-gcm"), {}, true},
        {"unknown enc uses the passphrase", withPassphrase, QStringLiteral("something-else"), {}, true},
        {"dyn with a ticket uses prefix+ticket", withTicket, QStringLiteral("aes-256-gcm-dyn"), QStringLiteral("ticket-1"), true},
        {"dyn without a ticket uses the passphrase", withPassphrase, QStringLiteral("aes-256-gcm-dyn"), {}, true},
        {"dyn with another ticket fails", withTicket, QStringLiteral("aes-256-gcm-dyn"), QStringLiteral("ticket-2"), false},
        {"ticket ignored for the default enc", withTicket, QStringLiteral("aes-256-gcm"), QStringLiteral("ticket-1"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.opens)
            EXPECT_EQ(EncryptedPayload::decrypt(c.payload, c.enc, c.ticket), QString::fromUtf8(plain));
        else
            EXPECT_FALSE(failureOf(c.payload, c.enc, c.ticket).isEmpty());
    }
}

TEST_F(EncryptedPayloadTest, RefusesWithTheDocumentedMessages)
{
    const QString good = DevPayloadCipher::encrypt("{}", passphrase(), kNonce);
    EXPECT_EQ(failureOf(good, QStringLiteral("b64")), QStringLiteral("Plaintext payload disabled"));
    // The shortest possible payload is 12 bytes of nonce plus 16 of tag, 28 in all, so 27 is the
    // largest length that must be refused.
    const QString short27 = QString::fromLatin1(QByteArray(27, '\x01').toBase64());
    EXPECT_EQ(failureOf(short27, QStringLiteral("aes-256-gcm")),
              QStringLiteral("Invalid encrypted payload length (27 bytes)"));
    // An empty string is valid base64 for zero bytes, so it is the length check that refuses it.
    EXPECT_EQ(failureOf(QString(), QStringLiteral("aes-256-gcm")),
              QStringLiteral("Invalid encrypted payload length (0 bytes)"));
    // The base64 check comes before the enc check.
    const QString malformedMessage = failureOf(QStringLiteral("not base64!"), QStringLiteral("b64"));
    EXPECT_NE(malformedMessage, QStringLiteral("Plaintext payload disabled"));
    EXPECT_FALSE(malformedMessage.isEmpty());
    // This is the valid 28-byte vector from above without its "==", so the missing padding is the
    // sole reason to refuse it. The next check breaks the same vector with a newline, which a
    // lenient decoder would skip.
    EXPECT_FALSE(failureOf(QStringLiteral("AAECAwQFBgcICQoLKYCFwXPfazkseFqgrVuYMA"), QStringLiteral("aes-256-gcm")).isEmpty())
        << "padding is required";
    EXPECT_FALSE(failureOf(QStringLiteral("AAECAwQFBgcI\nCQoLKYCFwXPfazkseFqgrVuYMA=="), QStringLiteral("aes-256-gcm")).isEmpty());
}

TEST_F(EncryptedPayloadTest, TamperingAndBadPlaintextFail)
{
    QByteArray raw = DevPayloadCipher::encryptRaw("{\"a\":1}", passphrase(), kNonce);
    // One offset in each part: 0 is in the nonce, 12 is the first ciphertext byte and the last
    // byte belongs to the tag. The seven-byte plaintext makes 12 + 7 + 16 = 35 bytes, so the last
    // offset is 34. Flipping one bit in any of them has to break authentication.
    for (qsizetype at : {qsizetype(0), qsizetype(12), raw.size() - 1}) {
        SCOPED_TRACE(at);
        QByteArray changed = raw;
        changed[at] = char(changed[at] ^ 0x01);
        EXPECT_FALSE(failureOf(QString::fromLatin1(changed.toBase64()), QStringLiteral("aes-256-gcm")).isEmpty());
    }
    // This payload authenticates correctly, so the failure has to come from the UTF-8 check.
    // Replacing the bad bytes silently would hand altered text to the caller.
    const QString notUtf8 = DevPayloadCipher::encrypt(QByteArray("\xff\xfe\x80"), passphrase(), kNonce);
    EXPECT_FALSE(failureOf(notUtf8, QStringLiteral("aes-256-gcm")).isEmpty());
}

TEST_F(EncryptedPayloadTest, ApiOperationFailsAsTheTask)
{
    const QString good = DevPayloadCipher::encrypt("[1]", passphrase());
    EXPECT_EQ(velto::testing::runTask(ControlPlaneApi::decryptPayload(good, QStringLiteral("aes-256-gcm"))),
              QStringLiteral("[1]"));
    // The error has to travel through the task and come out where it is awaited, as a VeltoError.
    EXPECT_THROW(velto::testing::runTask(ControlPlaneApi::decryptPayload(good, QStringLiteral("b64"))), VeltoError);
}

} // namespace
