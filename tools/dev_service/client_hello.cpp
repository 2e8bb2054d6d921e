/*
 * Walks the first TLS record of a connection to find the server name and the ALPN list, without
 * consuming the caller's bytes. A cursor steps over the fixed and the length-prefixed fields, and
 * narrower cursors read the two extensions of interest. A complete record that turns out malformed
 * still counts as Parsed, with whatever was found up to that point.
 */
#include "client_hello.h"

namespace velto::dev {

namespace {

// Neither u() nor skip() checks the end, so has() must come first. The end is exclusive, and the
// bytes are held by reference and must outlive the reader.
class Reader {
public:
    Reader(const QByteArray &b, qsizetype begin, qsizetype end) : m_b(b), m_pos(begin), m_end(end) {}
    bool has(qsizetype n) const { return m_pos + n <= m_end; }
    // Reads big-endian: bytes 0x01 0x02 give 258. More than four bytes would not fit the result.
    quint32 u(int n)
    {
        quint32 v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 8) | quint8(m_b.at(m_pos++));
        return v;
    }
    void skip(qsizetype n) { m_pos += n; }
    qsizetype pos() const { return m_pos; }

private:
    const QByteArray &m_b;
    qsizetype m_pos;
    qsizetype m_end;
};

} // namespace

ClientHello::Result ClientHello::parse(const QByteArray &bytes)
{
    Result r;
    if (bytes.size() < 5)
        return r;
    if (quint8(bytes.at(0)) != 0x16) {
        r.status = Status::NotTls;
        return r;
    }
    const qsizetype recordLength = (quint8(bytes.at(3)) << 8) | quint8(bytes.at(4));
    // Length bytes 0x02 0x00 mean 512, so 517 bytes must have arrived; until then the status stays
    // NeedMore.
    if (bytes.size() < 5 + recordLength)
        return r;
    r.status = Status::Parsed;  // whatever follows, the handshake may start
    Reader in(bytes, 5, 5 + recordLength);
    if (!in.has(4) || in.u(1) != 0x01)
        return r;
    in.skip(3);                      // handshake length
    if (!in.has(2 + 32 + 1))
        return r;
    in.skip(2 + 32);                 // version, random
    const auto sessionLen = in.u(1);
    // The extra 2 covers the next length field, so a 32-byte session id needs 34 bytes left.
    if (!in.has(sessionLen + 2))
        return r;
    in.skip(sessionLen);
    const auto suitesLen = in.u(2);
    if (!in.has(suitesLen + 1))
        return r;
    in.skip(suitesLen);
    const auto compressionLen = in.u(1);
    if (!in.has(compressionLen + 2))
        return r;
    in.skip(compressionLen);
    const auto extensionsLen = in.u(2);
    if (!in.has(extensionsLen))
        return r;
    const qsizetype extensionsEnd = in.pos() + extensionsLen;
    while (in.pos() + 4 <= extensionsEnd) {
        const auto type = in.u(2);
        const auto len = in.u(2);
        if (in.pos() + len > extensionsEnd)
            break;
        const qsizetype next = in.pos() + len;
        if (type == 0 && len >= 2) {  // server_name
            Reader sni(bytes, in.pos(), next);
            // Skips the list's own length; the extension's end bounds the loop instead.
            sni.skip(2);
            while (sni.has(3)) {
                const auto nameType = sni.u(1);
                const auto nameLen = sni.u(2);
                if (!sni.has(nameLen))
                    break;
                if (nameType == 0) {
                    r.serverName = QString::fromLatin1(bytes.mid(sni.pos(), nameLen));
                    break;
                }
                sni.skip(nameLen);
            }
        } else if (type == 16 && len >= 2) {  // ALPN
            Reader alpn(bytes, in.pos(), next);
            alpn.skip(2);
            while (alpn.has(1)) {
                const auto protoLen = alpn.u(1);
                if (!alpn.has(protoLen))
                    break;
                r.alpn.append(bytes.mid(alpn.pos(), protoLen));
                alpn.skip(protoLen);
            }
        }
        // The inner readers keep their own positions, so this one still stands at the start of the
        // extension's data.
        in.skip(next - in.pos());
    }
    return r;
}

} // namespace velto::dev
