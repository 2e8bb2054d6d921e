/*
 * Turns the bytes of a connection into one HttpResponse, however they are split between calls.
 * feed() collects them in m_buffer, parseHead() takes the head off once its blank line is there
 * and picks the framing, and consumeBody() or consumeChunks() then moves the body into m_response.
 * m_step, m_headReceived, m_framing, m_remaining and m_inTrailer keep the place between calls, so
 * running out of bytes just returns NeedMore. Complete and Failed are final. The end of the
 * connection has to be reported through closed(), since a body without a declared length completes
 * only there.
 */
#include "app/platform/http_reply_reader.h"

#include <QList>
#include <algorithm>
#include <utility>

namespace velto {

namespace {

// The end of the head: a blank line, tolerating bare line feeds.
qsizetype headEnd(const QByteArray &buffer, qsizetype *separator)
{
    const qsizetype crlf = buffer.indexOf("\r\n\r\n");
    const qsizetype lf = buffer.indexOf("\n\n");
    // Whichever blank line comes first ends the head; a later one belongs to the body. The
    // separator is 4 or 2 bytes long, and parseHead() removes exactly that many along with the
    // head.
    if (crlf >= 0 && (lf < 0 || crlf <= lf)) {
        *separator = 4;
        return crlf;
    }
    *separator = 2;
    return lf;
}

// Compares whole list items without regard to case, so "Keep-Alive, close" holds "close" but
// "closed" does not.
bool hasToken(const QString &list, const QString &token)
{
    for (const QString &part : list.split(QLatin1Char(',')))
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

HttpReplyReader::HttpReplyReader(QByteArray method, qint64 maxBodyBytes, QString where)
    : m_method(std::move(method)), m_maxBodyBytes(maxBodyBytes), m_where(std::move(where))
{
}

bool HttpReplyReader::connectionReusable() const
{
    // Bytes left in m_buffer after a complete reply belong to no request, so a connection that
    // delivered them is not offered for another one.
    return m_step == Step::Complete && !m_serverCloses && m_framing != Framing::UntilClose && m_buffer.isEmpty();
}

HttpReplyReader::Step HttpReplyReader::fail(const QString &text)
{
    m_failure = text;
    m_step = Step::Failed;
    m_buffer.clear();
    return m_step;
}

HttpReplyReader::Step HttpReplyReader::feed(const QByteArray &bytes)
{
    if (m_step != Step::NeedMore)
        return m_step;
    // Set even by an interim answer or half a status line, unlike m_headReceived, which waits for
    // a final head.
    if (!bytes.isEmpty())
        m_receivedAny = true;
    m_buffer += bytes;
    // One call may bring several heads, such as a 100 followed by the 200. parseHead() shrinks the
    // buffer for each head it takes, so an unchanged size means that the next one is still
    // incomplete.
    while (m_step == Step::NeedMore && !m_headReceived) {
        const qsizetype before = m_buffer.size();
        parseHead();
        if (m_buffer.size() == before)
            break;  // no whole head yet
    }
    if (m_step != Step::NeedMore || !m_headReceived)
        return m_step;
    return consumeBody();
}

HttpReplyReader::Step HttpReplyReader::closed()
{
    if (m_step != Step::NeedMore)
        return m_step;
    if (!m_headReceived)
        return fail(QStringLiteral("Connection closed by %1 before a reply").arg(m_where));
    // Without a length or chunks, the close is the only end mark. Here it turns NeedMore into
    // Complete, while a counted or chunked body still waiting for bytes fails below.
    if (m_framing == Framing::UntilClose) {
        m_serverCloses = true;
        m_step = Step::Complete;
        return m_step;
    }
    return fail(QStringLiteral("Reply from %1 ended early").arg(m_where));
}

HttpReplyReader::Step HttpReplyReader::failTooLarge(qint64 declared)
{
    m_tooLarge = true;
    m_refusedLength = declared;
    return fail(QStringLiteral("Reply from %1 is larger than %2 bytes").arg(m_where).arg(m_maxBodyBytes));
}

bool HttpReplyReader::appendBody(const QByteArray &bytes)
{
    // Checked before the bytes are added, so the stored body never passes the limit; a body of
    // exactly m_maxBodyBytes is accepted. The caller must stop on false, as the step is then
    // Failed and the buffer cleared.
    if (m_response.body.size() + bytes.size() > m_maxBodyBytes) {
        failTooLarge();
        return false;
    }
    m_response.body += bytes;
    return true;
}

HttpReplyReader::Step HttpReplyReader::parseHead()
{
    qsizetype separator = 0;
    const qsizetype end = headEnd(m_buffer, &separator);
    if (end < 0) {
        if (m_buffer.size() > kMaxHeadBytes)
            return fail(QStringLiteral("Reply head from %1 is too large").arg(m_where));
        return m_step;
    }
    // Splitting at the line feed serves both line endings; the carriage return left on a line goes
    // with trimmed().
    const QList<QByteArray> lines = m_buffer.left(end).split('\n');
    m_buffer.remove(0, end + separator);

    const QList<QByteArray> status = lines.first().trimmed().split(' ');
    bool ok = false;
    // "HTTP/1.1 200 OK" splits into three parts and gives 200; a missing or non-numeric second
    // part leaves ok false and is refused below.
    const int code = status.size() >= 2 ? status.at(1).toInt(&ok) : 0;
    if (!status.first().startsWith("HTTP/1.") || !ok || code < 100 || code > 999)
        return fail(QStringLiteral("Reply from %1 is not HTTP").arg(m_where));
    // The interim head is already out of the buffer and m_headReceived is still false, so the loop
    // in feed() goes on to the next head.
    if (code < 200)
        return m_step;  // an interim answer; the real head follows

    HttpResponse head;
    head.status = code;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        // rawHeaders keeps each field as it came, repeats and empty values included; the headers
        // map below has lower-case names, joins repeats with ", " and leaves out empty values.
        head.rawHeaders.emplace_back(name, value);
        const QString key = QString::fromLatin1(name).toLower();
        const QString text = QString::fromUtf8(value);
        if (text.isEmpty())
            continue;
        auto it = head.headers.find(key);
        if (it == head.headers.end())
            head.headers.insert(key, text);
        else
            it.value() += QStringLiteral(", ") + text;
    }
    m_response = std::move(head);
    m_headReceived = true;

    const QString connection = m_response.headers.value(QStringLiteral("connection"));
    const bool http10 = status.first() == "HTTP/1.0";
    // HTTP/1.0 closes unless keep-alive is named; later 1.x versions stay open unless close is
    // named.
    m_serverCloses = hasToken(connection, QStringLiteral("close"))
        || (http10 && !hasToken(connection, QStringLiteral("keep-alive")));

    const QString transfer = m_response.headers.value(QStringLiteral("transfer-encoding"));
    const QString length = m_response.headers.value(QStringLiteral("content-length"));
    const bool tunnel = m_method == "CONNECT" && code < 300;
    // Tested before the length fields, because a reply to HEAD may declare the Content-Length of a
    // body that is not sent, and waiting for it would never end.
    if (tunnel || m_method == "HEAD" || code == 204 || code == 304) {
        m_framing = Framing::None;
    } else if (hasToken(transfer, QStringLiteral("chunked"))) {
        m_framing = Framing::Chunked;
        // -1 makes consumeChunks() expect a size line first.
        m_remaining = -1;
    } else if (!length.isEmpty()) {
        // Repeated fields must agree ("10, 10" is one length).
        const QStringList values = length.split(QLatin1Char(','));
        bool lengthOk = false;
        m_remaining = values.first().trimmed().toLongLong(&lengthOk);
        // The texts are compared, not the numbers: "10, 10" passes as 10, while "10, 010" is
        // refused.
        for (const QString &v : values)
            lengthOk = lengthOk && v.trimmed() == values.first().trimmed();
        if (!lengthOk || m_remaining < 0)
            return fail(QStringLiteral("Reply from %1 has a bad Content-Length").arg(m_where));
        // Refused on the declared length alone, before any of the body is stored.
        if (m_remaining > m_maxBodyBytes)
            return failTooLarge(m_remaining);
        m_framing = Framing::Length;
    } else {
        m_framing = Framing::UntilClose;
    }
    return m_step;
}

HttpReplyReader::Step HttpReplyReader::consumeBody()
{
    switch (m_framing) {
    case Framing::None:
        m_step = Step::Complete;
        return m_step;
    case Framing::UntilClose: {
        // Emptying the buffer keeps the next feed() from adding the same bytes twice. The step
        // stays NeedMore until closed().
        const QByteArray bytes = std::exchange(m_buffer, {});
        appendBody(bytes);
        return m_step;
    }
    case Framing::Length: {
        // With 10 bytes due and 14 buffered, 10 are taken and 4 stay behind, which makes
        // connectionReusable() false. A length of 0 completes at once.
        const qint64 take = std::min<qint64>(m_remaining, m_buffer.size());
        if (!appendBody(m_buffer.left(take)))
            return m_step;
        m_buffer.remove(0, take);
        m_remaining -= take;
        if (m_remaining == 0)
            m_step = Step::Complete;
        return m_step;
    }
    case Framing::Chunked:
        return consumeChunks();
    }
    return m_step;
}

HttpReplyReader::Step HttpReplyReader::consumeChunks()
{
    while (m_step == Step::NeedMore) {
        const qsizetype lineEnd = m_buffer.indexOf('\n');
        if (m_inTrailer) {
            // Trailer fields are read past; a blank line ends the reply.
            if (lineEnd < 0)
                return m_step;
            const bool last = m_buffer.left(lineEnd).trimmed().isEmpty();
            m_buffer.remove(0, lineEnd + 1);
            if (last)
                m_step = Step::Complete;
            continue;
        }
        if (m_remaining < 0) {
            if (lineEnd < 0) {
                if (m_buffer.size() > kMaxHeadBytes)
                    return fail(QStringLiteral("Reply from %1 has a bad chunk").arg(m_where));
                return m_step;
            }
            // The size, then any extensions after ';'.
            const QByteArray sizeText = m_buffer.left(lineEnd).split(';').first().trimmed();
            bool ok = false;
            // Chunk sizes are hexadecimal: "1a" announces 26 bytes.
            const qint64 size = sizeText.toLongLong(&ok, 16);
            m_buffer.remove(0, lineEnd + 1);
            if (!ok || size < 0)
                return fail(QStringLiteral("Reply from %1 has a bad chunk").arg(m_where));
            // The announced size counts against the limit before its data arrives.
            if (m_response.body.size() + size > m_maxBodyBytes)
                return failTooLarge();
            if (size == 0) {
                m_inTrailer = true;
                continue;
            }
            m_remaining = size;
        }
        // A remainder of 0 here means that the data is complete but its line break had not arrived
        // by the last call; only the break is looked for then.
        if (m_remaining > 0) {
            const qint64 take = std::min<qint64>(m_remaining, m_buffer.size());
            if (!appendBody(m_buffer.left(take)))
                return m_step;
            m_buffer.remove(0, take);
            m_remaining -= take;
            if (m_remaining > 0)
                return m_step;
        }
        // The line break after the chunk's data.
        if (m_buffer.startsWith("\r\n"))
            m_buffer.remove(0, 2);
        else if (m_buffer.startsWith('\n'))
            m_buffer.remove(0, 1);
        else if (m_buffer.isEmpty() || m_buffer == "\r")
            return m_step;
        else
            return fail(QStringLiteral("Reply from %1 has a bad chunk").arg(m_where));
        // Reset only once the line break is gone, or it would be read as an empty size line.
        m_remaining = -1;
    }
    return m_step;
}

} // namespace velto
