#pragma once

#include "app/platform/http_client.h"

#include <QByteArray>
#include <QString>

namespace velto {

// Reads one HTTP/1.1 reply from the bytes of a connection as they arrive,
// without a socket of its own: interim 1xx answers are skipped, the body is
// framed by chunks, by Content-Length or by the end of the connection, and
// never grows past the caller's limit.
class HttpReplyReader {
public:
    enum class Step { NeedMore, Complete, Failed };

    // `where` names the server in failure texts. A reply to HEAD, and a
    // 2xx reply to CONNECT, carry no body.
    HttpReplyReader(QByteArray method, qint64 maxBodyBytes, QString where);

    Step feed(const QByteArray &bytes);
    // The peer closed the connection: a body read until the end is whole,
    // anything else still due is missing.
    Step closed();

    Step step() const { return m_step; }
    bool receivedAny() const { return m_receivedAny; }
    bool headReceived() const { return m_headReceived; }
    const QString &failure() const { return m_failure; }
    // Failed because the body is beyond the limit.
    bool tooLarge() const { return m_tooLarge; }
    // When that was known from the declared Content-Length, that length; else -1.
    qint64 refusedLength() const { return m_refusedLength; }
    const HttpResponse &response() const { return m_response; }
    HttpResponse takeResponse() { return std::move(m_response); }
    // Complete, framed, and the server did not ask to close: the connection
    // may carry the next request.
    bool connectionReusable() const;

    // Longest reply head accepted.
    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;

private:
    enum class Framing { None, Length, Chunked, UntilClose };

    Step fail(const QString &text);
    Step failTooLarge(qint64 declared = -1);
    Step parseHead();
    Step consumeBody();
    Step consumeChunks();
    bool appendBody(const QByteArray &bytes);

    QByteArray m_method;
    qint64 m_maxBodyBytes = 0;
    QString m_where;
    Step m_step = Step::NeedMore;
    QString m_failure;
    QByteArray m_buffer;
    HttpResponse m_response;
    bool m_receivedAny = false;
    bool m_headReceived = false;
    bool m_serverCloses = false;
    Framing m_framing = Framing::UntilClose;
    qint64 m_remaining = 0;  // Length: bytes still due; Chunked: of this chunk, -1 between chunks
    bool m_inTrailer = false;
    bool m_tooLarge = false;
    qint64 m_refusedLength = -1;
};

} // namespace velto
