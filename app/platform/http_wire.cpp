/*
 * Builds the bytes of a request head and body, and of a CONNECT, from an HttpRequest or a URL
 * without keeping any state. requestBytes() writes the connection's own headers itself and skips
 * the caller's versions of them, so a caller's wish to close has to be read with asksToClose() and
 * passed on as keepAlive.
 */
#include "app/platform/http_wire.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace velto {

namespace {

QByteArray bracketedHost(const QUrl &url)
{
    // QUrl gives an IPv6 host without brackets; they are put back so that its colons are not taken
    // for the one before the port: "::1" becomes "[::1]".
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':'))
        host = '[' + host + ']';
    return host;
}

int defaultPort(const QUrl &url)
{
    return url.scheme() == QLatin1String("https") ? 443 : 80;
}

// Header names that describe the connection or the framing: ours to write.
bool isConnectionHeader(const QByteArray &lowerName)
{
    return lowerName == "host" || lowerName == "content-length" || lowerName == "connection"
        || lowerName == "transfer-encoding";
}

} // namespace

QByteArray HttpWire::hostHeader(const QUrl &url)
{
    QByteArray host = bracketedHost(url);
    if (url.port() > 0)
        host += ':' + QByteArray::number(url.port());
    return host;
}

QByteArray HttpWire::authority(const QUrl &url)
{
    // Fills in 443 for https and 80 otherwise when the URL names no port.
    return bracketedHost(url) + ':' + QByteArray::number(url.port(defaultPort(url)));
}

bool HttpWire::asksToClose(const HttpRequest &request)
{
    // Only a value that is "close" as a whole counts, in any case; a list that contains it does
    // not.
    for (const auto &[name, value] : request.headers) {
        if (name.toLower() == "connection" && value.trimmed().toLower() == "close")
            return true;
    }
    return false;
}

QByteArray HttpWire::requestBytes(const HttpRequest &request, bool keepAlive, bool absoluteForm)
{
    const QUrl &url = request.url;
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    // Must come after the path and query are joined, as scheme and host go in front of both.
    if (absoluteForm)
        target = url.scheme().toLatin1() + "://" + hostHeader(url) + target;

    QByteArray out = request.method + ' ' + target + " HTTP/1.1\r\nHost: " + hostHeader(url) + "\r\n";
    // A later header of the same name replaces an earlier one in its place.
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    for (const auto &[name, value] : request.headers) {
        const QByteArray lower = name.toLower();
        if (isConnectionHeader(lower))
            continue;
        // With "Accept: a" and then "accept: b", one line "Accept: b" is sent: first spelling and
        // position, last value.
        auto same = std::find_if(headers.begin(), headers.end(),
                                 [&lower](const auto &h) { return h.first.toLower() == lower; });
        if (same != headers.end())
            same->second = value;
        else
            headers.emplace_back(name, value);
    }
    for (const auto &[name, value] : headers)
        out += name + ": " + value + "\r\n";
    // POST, PUT and PATCH without a body still state a length of 0, so the server does not have to
    // guess whether one follows.
    if (request.body || request.method == "POST" || request.method == "PUT" || request.method == "PATCH")
        out += "Content-Length: " + QByteArray::number(request.body ? request.body->size() : 0) + "\r\n";
    if (!keepAlive)
        out += "Connection: close\r\n";
    out += "\r\n";
    if (request.body)
        out += *request.body;
    return out;
}

QByteArray HttpWire::connectBytes(const QUrl &url)
{
    const QByteArray target = authority(url);
    return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

} // namespace velto
