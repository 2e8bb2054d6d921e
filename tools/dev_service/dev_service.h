#pragma once

#include "app/core/json.h"
#include "tools/dev_service/dev_types.h"

#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <any>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <typeindex>
#include <vector>

namespace velto::dev {

class DevEndpoint;

// The local control-plane service: HTTPS (and plain HTTP) endpoints on
// 127.0.0.1 that share one set of routes. Runs in-process on the caller's
// event loop (tests) or in its own program (the demo).
//
// Routes are registered per method and path; the API modules add theirs
// (see identity_api.h). Every request is recorded for tests, and every
// endpoint has a fault switch.
class DevService : public QObject {
public:
    // pkiDir holds ca.pem, server.pem/.key and wrong.pem/.key (made by the build).
    explicit DevService(QString pkiDir = QString::fromUtf8(VELTO_DEV_PKI_DIR), QObject *parent = nullptr);
    ~DevService() override;

    // ---- endpoints ------------------------------------------------------
    // Starts listening on 127.0.0.1; throws std::runtime_error when it cannot.
    int addEndpoint(const DevEndpointOptions &options);
    int endpointCount() const { return int(m_endpoints.size()); }
    quint16 port(int endpoint) const;
    bool isTls(int endpoint) const;
    // "https://<host>:<port>" (or http:// for a plain endpoint).
    QString baseUrl(int endpoint, const QString &host = QStringLiteral("localhost")) const;
    // A stopped endpoint refuses connections until started again (same port).
    void stopEndpoint(int endpoint);
    bool startEndpoint(int endpoint);

    // ---- routes ---------------------------------------------------------
    void route(const QByteArray &method, const QString &path, DevHandler handler);
    void routePrefix(const QByteArray &method, const QString &prefix, DevHandler handler);

    // ---- faults ---------------------------------------------------------
    void setFault(int endpoint, const DevFault &fault);
    void clearFaults();

    // ---- holds ----------------------------------------------------------
    // Catches the next matching requests (DevHold); returns the hold's id.
    // Holds are tried in the order they were set; fault switches come first.
    int holdReplies(const DevHold &hold);
    // Sends the replies held by hold `id` (by every hold when -1), in the
    // order their requests arrived. Replies whose client has gone are dropped.
    void releaseHeld(int id = -1);
    // Replies held until released, by hold `id` (by every hold when -1).
    int heldCount(int id = -1) const;
    // Stops catching requests; replies already held stay until released.
    void clearHolds();

    // ---- records --------------------------------------------------------
    QList<DevRequest> requests() const { return m_requests; }
    QList<DevRequest> requests(const QString &path) const;
    QList<DevTlsHello> tlsHellos() const { return m_hellos; }
    void clearRecords();

    // ---- built-in API: DNS-over-HTTPS, discovery manifest ---------------
    // Answers for one queried name: the JSON "Answer" list as sent. Names
    // without answers of their own resolve to the default address (A record),
    // or to nothing when it is empty.
    void setDnsAnswers(const QString &name, const Json &answers);
    void setDnsDefaultAddress(const QString &address) { m_dnsDefault = address; }
    void clearDnsAnswers();

    // The endpoints the manifest lists (encrypted with the shared passphrase).
    void setManifestEndpoints(const QStringList &endpoints) { m_manifestEndpoints = endpoints; }
    // A manifest document sent as is instead (tests of broken manifests).
    void setManifestDocument(std::optional<QByteArray> document) { m_manifestOverride = std::move(document); }

    // State of an API module, created on first use and kept for the
    // service's lifetime: service.extension<MyState>().
    template<typename T>
    T &extension()
    {
        auto &slot = m_extensions[std::type_index(typeid(T))];
        if (!slot.has_value())
            slot = std::make_shared<T>();
        return *std::any_cast<std::shared_ptr<T> &>(slot);
    }

    // ---- used by the connections ----------------------------------------
    struct Outcome {
        enum class Action { Respond, Hang, Drop } action = Action::Respond;
        DevResponse response;
        // Set when a hold caught the request: the hold's id, and its delay
        // (none: the connection parks the reply with park()).
        int holdId = -1;
        std::optional<std::chrono::milliseconds> holdDelay;
    };
    Outcome handle(DevRequest &request);
    // Keeps `send` until hold `holdId` is released.
    void park(int holdId, std::function<void()> send);
    void recordHello(const DevTlsHello &hello) { m_hellos.append(hello); }
    const QSslCertificate &certificate(DevCertificate which) const;
    const QSslKey &key(DevCertificate which) const;
    const QList<QSslCertificate> &chain() const { return m_caChain; }

private:
    void registerBuiltInRoutes();
    DevResponse resolveName(const DevRequest &request) const;
    DevResponse manifest() const;

    struct Route {
        QByteArray method;
        QString path;
        bool prefix = false;
        DevHandler handler;
    };

    QString m_pkiDir;
    QSslCertificate m_mainCert, m_wrongCert;
    QSslKey m_mainKey, m_wrongKey;
    QList<QSslCertificate> m_caChain;
    std::vector<DevEndpoint *> m_endpoints;
    std::vector<DevFault> m_faults;
    std::vector<Route> m_routes;
    struct ActiveHold {
        int id = 0;
        DevHold hold;
    };
    struct ParkedReply {
        int holdId = 0;
        std::function<void()> send;
    };
    std::vector<ActiveHold> m_holds;
    std::vector<ParkedReply> m_parked;
    int m_nextHoldId = 0;
    QList<DevRequest> m_requests;
    QList<DevTlsHello> m_hellos;
    std::map<QString, Json> m_dnsAnswers;
    QString m_dnsDefault = QStringLiteral("127.0.0.1");
    QStringList m_manifestEndpoints;
    std::optional<QByteArray> m_manifestOverride;
    std::map<std::type_index, std::any> m_extensions;
};

} // namespace velto::dev
