#pragma once

// Subscription data the benches share: the node a VLESS REALITY share link
// reads as (built by the reader's own node shape, so stored, parsed and
// fetched nodes look alike), its share link, groups of such nodes, and a
// loopback server that hands out fixed bodies by path.
#include "app/engine/engine_service.h"
#include "app/subscriptions/node_shapes.h"
#include "app/subscriptions/subscription_group.h"
#include "app/subscriptions/subscription_store.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <map>
#include <memory>
#include <string>

namespace velto::benchdata {

inline constexpr qint64 kOldUpdateMs = 1'700'000'000'000;
inline constexpr auto kRealityKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";
inline constexpr auto kRealityShortId = "6ba85179e30d4fc2";

// Node i of group g, distinct across groups of up to 100,000 nodes.
inline std::string nodeName(int group, int i)
{
    return std::to_string(group) + "-" + std::to_string(i);
}

inline std::string nodeUuid(int group, int i)
{
    return "11111111-2222-3333-4444-" + std::to_string(100'000'000'000LL + group * 100'000LL + i);
}

inline NodeRecord vlessNode(int group, int i)
{
    const std::string n = nodeName(group, i);
    return nodeshapes::vlessNode({
        .tag = "HK " + n,
        .server = "node" + n + ".example.com",
        .serverPort = 443,
        .uuid = nodeUuid(group, i),
        .flow = "xtls-rprx-vision",
        .security = "reality",
        .transportType = "tcp",
        .wsPath = "/",
        .wsHost = "",
        .grpcServiceName = "",
        .sni = "www.apple.com",
        .realityPublicKey = kRealityKey,
        .realityShortId = kRealityShortId,
        .fingerprint = "chrome",
        .insecure = false,
    });
}

// The share link that reads as vlessNode(group, i).
inline std::string vlessLink(int group, int i)
{
    const std::string n = nodeName(group, i);
    return "vless://" + nodeUuid(group, i) + "@node" + n
           + ".example.com:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.apple.com"
             "&fp=chrome&pbk="
           + kRealityKey + "&sid=" + kRealityShortId + "&type=tcp#HK%20" + n;
}

// A body of `count` share links, one a line: nodes `first` .. of group g.
inline QByteArray vlessLinksBody(int group, int first, int count)
{
    std::string text;
    for (int i = first; i < first + count; ++i)
        text += vlessLink(group, i) + "\n";
    return QByteArray::fromStdString(text);
}

inline SubscriptionGroup urlGroup(int g, int nodeCount, QString url)
{
    SubscriptionGroup group;
    group.id = QStringLiteral("sub_%1").arg(kOldUpdateMs + g);
    group.name = QStringLiteral("Group %1").arg(g);
    group.url = std::move(url);
    group.updatedAtMs = kOldUpdateMs;
    NodeList nodes;
    nodes.reserve(size_t(nodeCount));
    for (int i = 0; i < nodeCount; ++i)
        nodes.push_back(vlessNode(g, i));
    group.nodes = std::move(nodes);
    return group;
}

inline QString exampleUrl(int g)
{
    return QStringLiteral("https://sub.example.com/%1?token=abc").arg(g);
}

// URL groups as the user has them: automatic update off, so opening a page
// over them fetches nothing.
inline SubscriptionGroupList urlGroups(int groupCount, int nodesPerGroup)
{
    SubscriptionGroupList list;
    list.reserve(size_t(groupCount));
    for (int g = 0; g < groupCount; ++g)
        list.push_back(urlGroup(g, nodesPerGroup, exampleUrl(g)));
    return list;
}

inline SubscriptionGroup manualGroup(int nodeCount)
{
    SubscriptionGroup manual;
    manual.id = QString::fromLatin1(kManualGroupId);
    manual.name = QStringLiteral("Manual");
    manual.enableUpdate = false;
    NodeList nodes;
    nodes.reserve(size_t(nodeCount));
    for (int i = 0; i < nodeCount; ++i)
        nodes.push_back(vlessNode(99, i));
    manual.nodes = std::move(nodes);
    return manual;
}

// The size the page figures are taken at: 50 groups × 1,000 nodes plus a
// manual group of 10,000.
inline constexpr int kBigGroupCount = 50;
inline constexpr int kBigGroupNodes = 1000;
inline constexpr int kBigManualNodes = 10'000;

inline SubscriptionGroupList bigList()
{
    SubscriptionGroupList list = urlGroups(kBigGroupCount, kBigGroupNodes);
    list.push_back(manualGroup(kBigManualNodes));
    return list;
}

// The same 50,000 nodes in the other shape: three large lists pasted without
// a URL (the manual group and two more URL-less groups of 10,000) around 20
// URL groups of 1,000.
inline constexpr int kPastedGroupNodes = 10'000;
inline constexpr int kPastedShapeUrlGroups = 20;

inline SubscriptionGroupList pastedShapeList()
{
    SubscriptionGroupList list;
    list.push_back(manualGroup(kPastedGroupNodes));
    for (SubscriptionGroup &group : urlGroups(kPastedShapeUrlGroups, kBigGroupNodes))
        list.push_back(std::move(group));
    for (int k = 1; k <= 2; ++k) {
        SubscriptionGroup pasted = manualGroup(0);
        pasted.id = QStringLiteral("pasted_%1").arg(k);
        pasted.name = QStringLiteral("Pasted %1").arg(k);
        NodeList nodes;
        nodes.reserve(size_t(kPastedGroupNodes));
        for (int i = 0; i < kPastedGroupNodes; ++i)
            nodes.push_back(vlessNode(99 - k, i));
        pasted.nodes = std::move(nodes);
        list.push_back(std::move(pasted));
    }
    return list;
}

// The engine service the bench hands its pages and fetches. A fetch first
// looks for the engine's local mixed proxy: its session points it at a
// loopback port nothing listens on, with the engine's run folder private to
// this process, so requests go direct and nothing another run left behind
// is looked at. It starts no engine; made at first use (after the
// application object), so it ends before that object does.
inline EngineService &noLocalProxyEngine()
{
    static QTemporaryDir runFolder;
    static EngineService engine;
    static const bool prepared = [] {
        EngineService::setTempDirectoryForTesting(runFolder.path());
        quint16 unused = 0;
        {
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            unused = probe.serverPort();
        }
        EngineSession session = engine.session();
        session.mixedPort = unused;
        engine.setSession(session);
        return true;
    }();
    (void)prepared;
    return engine;
}

// Answers GET <path> with the body given for it (404 otherwise), one request
// per connection, on 127.0.0.1. It runs on a thread of its own so that a
// bench's event loop carries only the client's work.
class LoopbackBodyServer {
public:
    explicit LoopbackBodyServer(std::map<QByteArray, QByteArray> bodies)
        : m_bodies(std::make_shared<const std::map<QByteArray, QByteArray>>(std::move(bodies)))
    {
        m_thread.start();
        m_context = new QObject;
        m_context->moveToThread(&m_thread);
        // Deleted on the server's thread as it ends, sockets and all.
        QObject::connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
        QMetaObject::invokeMethod(m_context, [this] { listen(); }, Qt::BlockingQueuedConnection);
    }

    ~LoopbackBodyServer()
    {
        m_thread.quit();
        m_thread.wait();
    }

    LoopbackBodyServer(const LoopbackBodyServer &) = delete;
    LoopbackBodyServer &operator=(const LoopbackBodyServer &) = delete;

    QString url(const QByteArray &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(QString::fromLatin1(path));
    }
    int requests() const { return m_requests.load(); }

private:
    void listen()
    {
        auto *server = new QTcpServer(m_context);
        QObject::connect(server, &QTcpServer::pendingConnectionAvailable, server, [this, server] {
            while (QTcpSocket *socket = server->nextPendingConnection())
                serve(socket);
        });
        server->listen(QHostAddress::LocalHost, 0);
        m_port = server->serverPort();
    }

    void serve(QTcpSocket *socket)
    {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        auto head = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head] {
            const bool answered = head->contains("\r\n\r\n");
            head->append(socket->readAll());
            if (answered || !head->contains("\r\n\r\n"))
                return;
            ++m_requests;
            const QList<QByteArray> requestLine = head->left(head->indexOf("\r\n")).split(' ');
            const auto found = requestLine.size() >= 2 ? m_bodies->find(requestLine[1]) : m_bodies->end();
            if (found == m_bodies->end()) {
                socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            } else {
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                              + QByteArray::number(found->second.size()) + "\r\nConnection: close\r\n\r\n");
                socket->write(found->second);
            }
            socket->disconnectFromHost();
        });
    }

    std::shared_ptr<const std::map<QByteArray, QByteArray>> m_bodies;
    QThread m_thread;
    QObject *m_context = nullptr;
    quint16 m_port = 0;
    std::atomic<int> m_requests{0};
};

} // namespace velto::benchdata
