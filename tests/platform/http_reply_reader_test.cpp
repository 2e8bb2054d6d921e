/*
 * Feeds hand-written bytes to HttpReplyReader and compares the bytes HttpWire builds with exact
 * expected text, so replies and requests are checked without a socket. A reader is built for one
 * request's method, body cap and host, takes bytes through feed() and learns through closed() that
 * the peer is gone. Its step() then tells whether the response or the failure text is the thing to
 * read. The request half needs no such state: each case goes in as a request with two flags and
 * comes out as one byte string.
 */
#include "app/platform/http_reply_reader.h"
#include "app/platform/http_wire.h"

#include <gtest/gtest.h>

using velto::HttpReplyReader;
using velto::HttpRequest;
using velto::HttpWire;
using Step = HttpReplyReader::Step;

namespace {

struct ReplyCase {
    const char *name;
    QByteArray method;
    QList<QByteArray> pieces;  // fed one at a time
    bool peerCloses;           // the connection ends after the pieces
    // The reader fails once the body is larger than this. The CONNECT case passes 0 and still
    // completes, because its reply has no body to count.
    qint64 maxBodyBytes;
    Step expected;
    QByteArray body;           // when complete
    QString failureHas;        // when failed
    // Compared for completed replies only; in the failing rows the value has no effect.
    bool reusable;
};

// Only the step after the last piece, and after the close if there is one, is checked. Pieces
// therefore break at awkward places, such as between the CR and LF that end a chunk or inside a
// header name, where a reader that kept no state between calls would go wrong.
TEST(HttpReplyReaderTest, ReadsRepliesPieceByPiece)
{
    const qint64 big = HttpRequest::kDefaultMaxBodyBytes;
    // Sizes in chunked rows are hexadecimal: "A" announces the ten bytes 0123456789, which arrive
    // as five and five. In "chunk over the cap" the first chunk brings 8 bytes and the second size
    // line announces 8 more, so 16 exceeds the cap of 10 before any byte of the second chunk
    // arrives.
    const std::vector<ReplyCase> cases = {
        {"length framed", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, false, big,
         Step::Complete, "hello", {}, true},
        {"head split across reads", "GET", {"HTT", "P/1.1 200 OK\r\nContent-Le", "ngth: 2\r", "\n\r", "\nok"}, false, big,
         Step::Complete, "ok", {}, true},
        {"chunked with extensions and a trailer", "GET",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;name=x\r\nWiki\r\n5\r\npedia\r", "\n0;end\r\nX-Trailer: 1\r\n\r\n"},
         false, big, Step::Complete, "Wikipedia", {}, true},
        {"chunk split inside its data", "GET",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n01234", "56789\r\n0\r\n\r\n"}, false, big,
         Step::Complete, "0123456789", {}, true},
        {"interim answers skipped", "POST",
         {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"},
         false, big, Step::Complete, "ok", {}, true},
        {"read until close", "GET", {"HTTP/1.1 200 OK\r\n\r\nall ", "of it"}, true, big, Step::Complete, "all of it", {},
         false},
        {"HEAD has no body", "HEAD", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"}, false, big, Step::Complete, "",
         {}, true},
        {"204 has no body", "GET", {"HTTP/1.1 204 No Content\r\n\r\n"}, false, big, Step::Complete, "", {}, true},
        {"304 has no body", "GET", {"HTTP/1.1 304 Not Modified\r\n\r\n"}, false, big, Step::Complete, "", {}, true},
        {"server asks to close", "GET", {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"}, false,
         big, Step::Complete, "x", {}, false},
        {"HTTP/1.0 closes by default", "GET", {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"}, false, big,
         Step::Complete, "x", {}, false},
        {"declared length over the cap", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n"}, false, 10,
         Step::Failed, {}, "larger than 10 bytes", false},
        {"undeclared body over the cap", "GET", {"HTTP/1.1 200 OK\r\n\r\n123456", "7890", "1"}, false, 10, Step::Failed,
         {}, "larger than 10 bytes", false},
        {"chunk over the cap", "GET", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n"},
         false, 10, Step::Failed, {}, "larger than 10 bytes", false},
        {"closed mid-body", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nonly"}, true, big, Step::Failed, {},
         "ended early", false},
        {"closed mid-chunks", "GET", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab"}, true, big,
         Step::Failed, {}, "ended early", false},
        {"closed before a reply", "GET", {}, true, big, Step::Failed, {}, "before a reply", false},
        {"not HTTP", "GET", {"this is not HTTP at all\r\n\r\n"}, false, big, Step::Failed, {}, "not HTTP", false},
        {"bad chunk size", "GET", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, false, big,
         Step::Failed, {}, "bad chunk", false},
        {"disagreeing lengths", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"}, false,
         big, Step::Failed, {}, "bad Content-Length", false},
        {"CONNECT established", "CONNECT", {"HTTP/1.1 200 Connection established\r\n\r\n"}, false, 0, Step::Complete,
         "", {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The method matters to the framing: a reply to HEAD ends at its blank line even with
        // Content-Length: 10, where one to GET would wait for ten bytes.
        HttpReplyReader reader(c.method, c.maxBodyBytes, QStringLiteral("test.example"));
        for (const QByteArray &piece : c.pieces)
            reader.feed(piece);
        // A close can finish a reply or break it. Without a declared length it marks the end of
        // the body, but after 4 of 10 declared bytes it turns the wait into a failure.
        if (c.peerCloses)
            reader.closed();
        // Fatal on purpose: after an unexpected step, the checks below would read a response or
        // failure text that does not belong to the case.
        ASSERT_EQ(reader.step(), c.expected) << reader.failure().toStdString();
        if (c.expected == Step::Complete) {
            EXPECT_EQ(reader.response().body, c.body);
            EXPECT_EQ(reader.connectionReusable(), c.reusable);
        } else {
            EXPECT_TRUE(reader.failure().contains(c.failureHas)) << reader.failure().toStdString();
            // The host given to the constructor has to appear in each failure text, whatever the
            // cause.
            EXPECT_TRUE(reader.failure().contains(QStringLiteral("test.example"))) << reader.failure().toStdString();
        }
    }
}

TEST(HttpReplyReaderTest, SizeFailuresAreToldApartFromOthers)
{
    // The length is expected only when a Content-Length header itself announced too much;
    // otherwise it is -1, even if the body was too large.
    struct Case {
        const char *name;
        QByteArray bytes;
        bool tooLarge;
        qint64 refusedLength;
    };
    // The three oversized rows pass the cap of 10 by one byte: 11 declared, 11 read, and a chunk
    // size of b, which is 11 in hexadecimal.
    const Case cases[] = {
        {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", true, 11},
        {"bytes read", "HTTP/1.1 200 OK\r\n\r\n12345678901", true, -1},
        {"chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n", true, -1},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", false, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HttpReplyReader reader("GET", 10, QStringLiteral("h"));
        ASSERT_EQ(reader.feed(c.bytes), Step::Failed);
        EXPECT_EQ(reader.tooLarge(), c.tooLarge);
        EXPECT_EQ(reader.refusedLength(), c.refusedLength);
        // The status line was read before the failure, so the status stays available to a caller
        // even when the body is refused.
        EXPECT_EQ(reader.response().status, 200);
    }
}

TEST(HttpReplyReaderTest, HeadersKeepTheirOrderAndJoinRepeatedNames)
{
    HttpReplyReader reader("GET", 100, QStringLiteral("h"));
    // Content-Length stands between the two spellings of one name, so the order of the raw list
    // shows. Its value of 0 completes the reply at the blank line, with no close needed.
    reader.feed("HTTP/1.1 200 OK\r\nX-Multi: a\r\nContent-Length: 0\r\nx-multi: b\r\n\r\n");
    ASSERT_EQ(reader.step(), Step::Complete);
    const auto response = reader.takeResponse();
    EXPECT_EQ(response.status, 200);
    // The lookup uses lower case although the first header was spelled X-Multi; the values join in
    // order of arrival.
    EXPECT_EQ(response.headers.value(QStringLiteral("x-multi")), QStringLiteral("a, b"));
    // The raw list keeps repeated names as separate entries with their own spelling, so it has
    // three where the joined view has two names.
    ASSERT_EQ(response.rawHeaders.size(), 3u);
    EXPECT_EQ(response.rawHeaders[2].first, QByteArray("x-multi"));
}

TEST(HttpReplyReaderTest, AnEndlessHeadFails)
{
    HttpReplyReader reader("GET", 100, QStringLiteral("h"));
    reader.feed("HTTP/1.1 200 OK\r\n");
    // Each filler line is 52 bytes, so at most about 104 KB goes in and the head limit must lie
    // below that. The bound on the count ends the test even if the reader never fails.
    for (int i = 0; i < 2000 && reader.step() == Step::NeedMore; ++i)
        reader.feed("X-Filler: " + QByteArray(40, 'x') + "\r\n");
    EXPECT_EQ(reader.step(), Step::Failed);
}

struct WireCase {
    const char *name;
    HttpRequest request;
    // When false, the request ends its headers with "Connection: close"; when true, no Connection
    // header is written.
    bool keepAlive;
    // Puts the whole URL in the request line, as an HTTP proxy needs, instead of the path and
    // query alone.
    bool absoluteForm;
    QByteArray expected;
};

// Leaving out the body differs by method: a POST without one still announces Content-Length: 0,
// while a GET sends no length at all.
HttpRequest wireRequest(const char *method, const char *url, std::vector<std::pair<QByteArray, QByteArray>> headers,
                        std::optional<QByteArray> body = std::nullopt)
{
    HttpRequest r;
    r.method = method;
    r.url = QUrl(QString::fromUtf8(url));
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

TEST(HttpWireTest, RequestsCarryTheCallersHeadersAndOnlyTheConnectionsOwn)
{
    // A repeated name keeps the first one's place and spelling but takes the last value, so X-T: 1
    // followed by x-t: 2 goes out as X-T: 2. Host, Content-Length and Connection from the caller
    // are dropped and written from the URL, the body and the flag.
    const std::vector<WireCase> cases = {
        {"plain GET", wireRequest("GET", "https://cp.example/api/v1/x?a=1&b=%20", {{"X-A", "1"}}), false, false,
         "GET /api/v1/x?a=1&b=%20 HTTP/1.1\r\nHost: cp.example\r\nX-A: 1\r\nConnection: close\r\n\r\n"},
        {"POST with body, a replaced header", wireRequest("POST", "http://127.0.0.1:8080/p",
                                                          {{"Content-Type", "a/b"}, {"X-T", "1"}, {"x-t", "2"}}, "{}"),
         true, false,
         "POST /p HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: a/b\r\nX-T: 2\r\nContent-Length: 2\r\n\r\n{}"},
        {"the caller's framing headers are ours",
         wireRequest("POST", "http://h/", {{"Connection", "close"}, {"Content-Length", "99"}, {"Host", "evil"}}), false,
         false, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"through an HTTP proxy", wireRequest("GET", "http://through-proxy.invalid/generate_204", {}), false, true,
         "GET http://through-proxy.invalid/generate_204 HTTP/1.1\r\nHost: through-proxy.invalid\r\nConnection: "
         "close\r\n\r\n"},
        {"IPv6 host", wireRequest("GET", "http://[::1]:9/", {}), true, false, "GET / HTTP/1.1\r\nHost: [::1]:9\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HttpWire::requestBytes(c.request, c.keepAlive, c.absoluteForm), c.expected);
    }
    // CONNECT names the port even when the URL leaves it out, here 443 for https, and drops the
    // path. An ordinary request to the same host sends Host without a port.
    EXPECT_EQ(HttpWire::connectBytes(QUrl(QStringLiteral("https://cp.example/x"))),
              QByteArray("CONNECT cp.example:443 HTTP/1.1\r\nHost: cp.example:443\r\n\r\n"));
}

} // namespace
