/*
 * Measures how well a node can be reached and gives one number: milliseconds or a marker. The
 * probe first looks the node up in the engine's outbound index and asks the engine for the delay
 * through that outbound. Without a match or a usable reply it times a direct TCP connect, or for
 * hysteria2 only checks that the host name resolves. Helpers report failure as an empty value,
 * false or the unreachable marker.
 */
#include "app/subscriptions/node_latency_probe.h"

#include "app/engine/engine_controller_client.h"
#include "app/platform/deployment.h"

#include <QCoroSignal>
#include <QCoroFuture>
#include <QElapsedTimer>
#include <QFuture>
#include <QHostInfo>
#include <QPromise>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace velto {

namespace {

// Characters a JavaScript encodeURIComponent leaves alone besides the
// unreserved ones.
constexpr auto kUriComponentKeep = "!*'()";

QByteArray engineDelayPath(const QString &tag)
{
    // The tag is encoded as one path segment, so a slash inside it becomes %2F and does not split
    // the path.
    return QByteArray("/proxies/") + QUrl::toPercentEncoding(tag, kUriComponentKeep) + "/delay?timeout="
        + QByteArray::number(kEngineDelayTestTimeoutMs) + "&url=" + QByteArray::fromStdString(deployment().checkUrl);
}

// The engine's delay through the node's outbound; nothing for every failure.
QCoro::Task<std::optional<int>> engineDelay(EngineControllerClient controller, QString tag)
{
    ControllerRequest request;
    request.pathAndQuery = engineDelayPath(tag);
    request.limit = kEngineDelayRequestLimit;
    const ControllerReply reply = co_await controller.send(std::move(request));
    if (reply.status != 200)
        co_return std::nullopt;
    const Json doc = reply.json();
    // The order matters: reading a missing key from a const JSON object is undefined, so its
    // presence is checked first.
    if (!doc.is_object() || !doc.contains("delay") || !doc["delay"].is_number())
        co_return std::nullopt;
    // Range-checked before the conversion: the engine's figure is outside input.
    const double delay = std::trunc(doc["delay"].get<double>());
    // Written as a negation so that NaN fails too. A delay of 0.7 has been truncated to 0 and is
    // refused, so an accepted delay is at least 1.
    if (!(delay > 0) || delay > double(std::numeric_limits<int>::max()))
        co_return std::nullopt;
    co_return int(delay);
}

QCoro::Task<int> connectLatency(QString host, int port)
{
    // Checked before the narrowing to 16 bits below, where 65537 would turn into port 1.
    if (port < 1 || port > 65535)
        co_return kLatencyUnreachable;
    QTcpSocket socket;
    QElapsedTimer stopwatch;
    stopwatch.start();
    // Waiting on the state rather than on `connected` alone: a refused or
    // unresolvable connect drops back to unconnected at once and ends the
    // measure there instead of at the limit.
    socket.connectToHost(host, quint16(port));
    // A connect passes through several states, such as host lookup and connecting. The time left
    // is worked out anew for each wait, so all the waits together share one limit.
    while (socket.state() != QAbstractSocket::ConnectedState && socket.state() != QAbstractSocket::UnconnectedState) {
        const auto left = kDirectConnectLimit - std::chrono::milliseconds(stopwatch.elapsed());
        if (left <= std::chrono::milliseconds::zero())
            break;
        const auto changed = co_await qCoro(&socket, &QAbstractSocket::stateChanged, left);
        // An empty result means that the wait timed out.
        if (!changed)
            break;
    }
    const qint64 elapsed = stopwatch.elapsed();
    // The time and the state are read before abort(), which resets the socket to unconnected.
    const bool connected = socket.state() == QAbstractSocket::ConnectedState;
    socket.abort();
    if (!connected)
        co_return kLatencyUnreachable;
    co_return int(std::clamp<qint64>(elapsed, kMinConnectLatencyMs, kMaxConnectLatencyMs));
}

// Whether the host name gives at least one address (any family) in time.
QCoro::Task<bool> hostResolves(QString host)
{
    // Both callbacks share the promise and the flag. Whichever runs first sets the flag and
    // finishes the promise, and the other then does nothing.
    auto promise = std::make_shared<QPromise<bool>>();
    auto done = std::make_shared<bool>(false);
    promise->start();
    QFuture<bool> future = promise->future();
    // Receiver for both callbacks, held by the coroutine across the wait; when it is destroyed, a
    // pending timer or lookup result is no longer delivered.
    auto context = std::make_unique<QObject>();
    const int id = QHostInfo::lookupHost(host, context.get(), [promise, done](const QHostInfo &info) {
        if (*done)
            return;
        *done = true;
        // A lookup without an error but with an empty address list still counts as not resolving.
        promise->addResult(info.error() == QHostInfo::NoError && !info.addresses().isEmpty());
        promise->finish();
    });
    QTimer::singleShot(kHostLookupLimit, Qt::PreciseTimer, context.get(), [promise, done, id] {
        if (*done)
            return;
        *done = true;
        QHostInfo::abortHostLookup(id);
        promise->addResult(false);
        promise->finish();
    });
    co_return co_await future;
}

} // namespace

int latencyProbePort(const NodeRecord &node)
{
    if (!node.contains("server_port") || node["server_port"].is_null())
        return kDefaultNodePort;
    bool ok = false;
    // Text that is not an int gives the default port. A number such as 70000 is returned as it is,
    // and connectLatency refuses it later.
    const int port = QString::fromStdString(jsonTextForm(node["server_port"])).toInt(&ok);
    return ok ? port : kDefaultNodePort;
}

std::optional<QString> findNodeOutboundTag(const Json &tagIndex, const QString &host, int port,
                                           const NodeRecord &node)
{
    if (!tagIndex.is_object())
        return std::nullopt;
    const std::string wantedHost = host.toStdString();
    const std::string wantedPort = std::to_string(port);
    const std::string wantedUuid = nodeText(node, "uuid");
    // The first entry with the same server, port and uuid wins; entries without a node object are
    // passed over.
    for (const auto &[tag, entry] : tagIndex.items()) {
        if (!entry.is_object() || !entry.contains("node") || !entry["node"].is_object())
            continue;
        const NodeRecord &candidate = entry["node"];
        // The stored server text is trimmed because the caller passes a trimmed host.
        if (QString::fromStdString(nodeText(candidate, "server")).trimmed().toStdString() != wantedHost)
            continue;
        // A candidate without a port is given the same default as latencyProbePort uses, so two
        // nodes that both leave it out still match.
        if (nodeText(candidate, "server_port", std::to_string(kDefaultNodePort)) != wantedPort)
            continue;
        if (nodeText(candidate, "uuid") != wantedUuid)
            continue;
        return QString::fromStdString(tag);
    }
    return std::nullopt;
}

QCoro::Task<int> probeNodeLatency(NodeRecord node, EngineSession engine)
{
    const QString host = QString::fromStdString(nodeText(node, "server")).trimmed();
    const int port = latencyProbePort(node);
    const QString protocol = QString::fromStdString(nodeText(node, "protocol")).toLower().trimmed();
    if (host.isEmpty())
        co_return kLatencyUnreachable;

    // The session is a copy: an engine started while the request runs has
    // an index of its own.
    const std::optional<QString> tag = findNodeOutboundTag(engine.outboundTagIndex, host, port, node);
    // A failed engine request does not end the probe: it goes on to the direct checks below.
    if (tag) {
        QCoro::Task<std::optional<int>> asked = engineDelay(EngineControllerClient(engine), *tag);
        const std::optional<int> delay = co_await std::move(asked);
        if (delay)
            co_return *delay;
    }

    // Hysteria2 runs over UDP, so a TCP connect to its port would say nothing about the node.
    if (protocol != QLatin1String("hysteria2") && protocol != QLatin1String("hy2"))
        co_return co_await connectLatency(host, port);

    const bool resolves = co_await hostResolves(host);
    // This marker says only that the name has an address; no packet was sent to the node itself.
    if (resolves)
        co_return kLatencyUdpOnly;
    co_return kLatencyUnreachable;
}

} // namespace velto
