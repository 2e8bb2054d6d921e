#include "app/connection/tunnel_verifier.h"

#include "app/connection/connect_flow.h"
#include "app/connection/connection_supervisor.h"
#include "app/connection/home_state.h"
#include "app/core/node_record.h"
#include "app/core/text_table.h"
#include "app/engine/core_config_builder.h"
#include "app/engine/engine_constants.h"
#include "app/engine/engine_service.h"
#include "app/platform/async_helpers.h"
#include "app/platform/deployment.h"
#include "app/platform/detached.h"
#include "app/platform/http_client.h"
#include "app/platform/log.h"
#include "app/platform/velto_error.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QTimer>

namespace velto {

namespace {

using namespace connect_timing;

const QString kTagAuto = QStringLiteral("outbound-auto");
const QString kTagPublic = QStringLiteral("outbound-public");
const QString kTagFallback = QStringLiteral("outbound-fallback");

QString &controllerBaseOverride()
{
    static QString base;
    return base;
}

QString controllerBase()
{
    if (!controllerBaseOverride().isEmpty())
        return controllerBaseOverride();
    return QStringLiteral("http://%1:%2")
        .arg(QString::fromUtf8(engine::kClashApiHost.data(), int(engine::kClashApiHost.size())))
        .arg(engine::kClashApiPort);
}

QCoro::Task<> sleepFor(std::chrono::milliseconds duration)
{
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    timer.start(duration);
    co_await qCoro(timer).waitForTimeout();
}

// One request under a hard limit, aborted at the limit. A failure or the
// limit gives status 0.
QCoro::Task<HttpResponse> sendLimited(HttpRequest request, std::chrono::milliseconds limit)
{
    auto cancel = CancelToken::create();
    request.timeout = limit;
    request.cancel = cancel;
    try {
        QCoro::Task<HttpResponse> send = HttpClient::send(std::move(request));
        std::optional<HttpResponse> response = co_await withTimeout(std::move(send), limit, cancel);
        if (response)
            co_return HttpResponse(std::move(*response));
    } catch (const std::exception &) {
    }
    co_return HttpResponse{};
}

// A controller request, always with the controller secret.
QCoro::Task<HttpResponse> controller(QByteArray method, QString pathAndQuery, std::optional<QByteArray> body,
                                     std::chrono::milliseconds limit)
{
    HttpRequest request;
    request.method = std::move(method);
    request.url = QUrl::fromEncoded((controllerBase() + pathAndQuery).toUtf8(), QUrl::StrictMode);
    for (const auto &header : CoreConfigBuilder::clashAuthHeaders())
        request.headers.emplace_back(header.first, header.second);
    if (body) {
        request.headers.emplace_back(QByteArray("Content-Type"), QByteArray("application/json"));
        request.body = std::move(body);
    }
    HttpResponse response = co_await sendLimited(std::move(request), limit);
    co_return response;
}

QCoro::Task<bool> putSelector(QString group)
{
    const QByteArray body = QByteArray::fromStdString(dumpJson(Json{{"name", group.toStdString()}}));
    const HttpResponse response =
        co_await controller("PUT", QStringLiteral("/proxies/") + kTagAuto, body, kSelectorPutLimit);
    co_return response.status == 200 || response.status == 204;
}

// The "now" member of `group` as the engine reports it; empty when unknown.
QCoro::Task<QString> memberInUse(QString group)
{
    const HttpResponse response = co_await controller("GET", QStringLiteral("/proxies"), std::nullopt, kProxiesLimit);
    if (response.status != 200)
        co_return QString();
    const Json doc = parseJsonLenientNoThrow(response.body.toStdString());
    if (!doc.is_object() || !doc.contains("proxies") || !doc["proxies"].is_object())
        co_return QString();
    const Json &proxies = doc["proxies"];
    const std::string key = group.toStdString();
    if (!proxies.contains(key) || !proxies[key].is_object() || !proxies[key].contains("now"))
        co_return QString();
    co_return QString::fromStdString(jsonTextForm(proxies[key]["now"]));
}

QString regionOf(const Json &entry)
{
    if (entry.is_object() && entry.contains("region") && entry["region"].is_string())
        return QString::fromStdString(entry["region"].get<std::string>());
    return QString();
}

NodeRecord nodeOf(const Json &entry)
{
    if (entry.is_object() && entry.contains("node") && entry["node"].is_object())
        return entry["node"];
    return NodeRecord::object();
}

QString withMs(const QString &label, int ms)
{
    return label + QStringLiteral(" · ") + QString::number(ms) + QStringLiteral("ms");
}

} // namespace

void TunnelVerifier::setControllerBaseForTesting(const QString &base)
{
    controllerBaseOverride() = base;
}

bool TunnelVerifier::runCurrent(int runGeneration) const
{
    return m_state.isMounted() && m_state.generation == runGeneration;
}

QString TunnelVerifier::activeGroup(bool split) const
{
    if (!split)
        return kTagAuto;
    return m_state.onFallback ? kTagFallback : kTagPublic;
}

QCoro::Task<bool> TunnelVerifier::verifyConnection(int runGeneration)
{
    if (!runCurrent(runGeneration))
        co_return false;
    // Copies: a build made meanwhile must not change what this run looks up.
    const Json tagIndex = CoreConfigBuilder::outboundTagIndex();
    const bool split = CoreConfigBuilder::hasFallbackSplit();

    // Controller readiness; its absence alone does not fail verification.
    for (int attempt = 1; attempt <= kControllerTries; ++attempt) {
        if (!runCurrent(runGeneration))
            co_return false;
        const HttpResponse version = co_await controller("GET", QStringLiteral("/version"), std::nullopt, kVersionLimit);
        if (version.status == 200)
            break;
        if (attempt < kControllerTries)
            co_await sleepFor(kVersionRetryWait);
    }

    if (!runCurrent(runGeneration))
        co_return false;
    co_await sleepFor(kBeforeFirstCheck);
    if (!runCurrent(runGeneration))
        co_return false;
    if (m_state.engineStatus == engine_status::kStopped)
        co_return false;

    std::optional<int> ms = co_await measureCheckLatency(kPrimaryCheckLimit, QStringLiteral("primary"));
    if (ms) {
        co_await applyVerifiedRoute(*ms, m_state.onFallback, runGeneration, tagIndex);
        co_return true;
    }

    if (m_state.onFallback || !split) {
        if (!runCurrent(runGeneration))
            co_return false;
        co_await sleepFor(kRetryCheckPause);
        if (!runCurrent(runGeneration))
            co_return false;
        ms = co_await measureCheckLatency(kRetryCheckLimit, QStringLiteral("retry"));
        if (!ms)
            co_return false;
        co_await applyVerifiedRoute(*ms, m_state.onFallback, runGeneration, tagIndex);
        co_return true;
    }

    // The public members do not answer: move the selector to the backup group.
    const bool switched = co_await putSelector(kTagFallback);
    if (!switched)
        co_return false;
    co_await sleepFor(kAfterSwitchWait);
    if (!runCurrent(runGeneration))
        co_return false;
    ms = co_await measureCheckLatency(kRetryCheckLimit, QStringLiteral("backup"));
    if (!ms) {
        co_await sleepFor(kSwitchRecheckPause);
        if (!runCurrent(runGeneration))
            co_return false;
        ms = co_await measureCheckLatency(kPrimaryCheckLimit, QStringLiteral("backup-recheck"));
    }
    if (!ms)
        co_return false;
    m_state.onFallback = true;
    co_await applyVerifiedRoute(*ms, true, runGeneration, tagIndex);
    co_return true;
}

QCoro::Task<> TunnelVerifier::applyVerifiedRoute(int ms, bool fallbackGroup, int runGeneration, Json tagIndex)
{
    if (!runCurrent(runGeneration))
        co_return;
    const bool split = CoreConfigBuilder::hasFallbackSplit();
    const QString group = split ? (fallbackGroup ? kTagFallback : kTagPublic) : kTagAuto;
    const QString tag = co_await memberInUse(group);

    QString label;
    QString aliveRegion;
    if (!tag.isEmpty() && tagIndex.is_object() && tagIndex.contains(tag.toStdString())) {
        const Json entry = tagIndex[tag.toStdString()];
        const QString region = regionOf(entry);
        const NodeRecord node = nodeOf(entry);
        const QString key = QString::fromStdString(endpointKey(node));
        m_state.currentNodeKey = key;
        if (m_state.services().recordNodeSuccess)
            runDetached(m_state.services().recordNodeSuccess(region, key), "VAULT");
        label = withMs(m_state.supervisor().connectedNodeLabel(region, node), ms);
        aliveRegion = region;
    } else if (fallbackGroup) {
        label = withMs(QStringLiteral("FB- Backup"), ms);
    }

    if (!runCurrent(runGeneration))
        co_return;
    if (aliveRegion.isEmpty())
        aliveRegion = m_state.selectedRegions.isEmpty() ? QStringLiteral("US") : m_state.selectedRegions.first();
    const QString mode = m_state.supervisor().routingModeLabel();
    m_state.update([&] {
        if (m_state.aliveNodes.empty())
            m_state.aliveNodes[aliveRegion] = 1;
        m_state.tunnelVerified = true;
        m_state.isConnecting = false;
        m_state.connectProgress = 1;
        if (!label.isEmpty())
            m_state.routeLabel = label;
        m_state.statusText = velto::tr("status_connected_ok", {{"mode", mode}});
    });
}

QCoro::Task<std::optional<int>> TunnelVerifier::measureCheckLatency(std::chrono::milliseconds timeLimit, QString label)
{
    // Through the engine's local mixed port, never straight to the check
    // server: only a check that crosses the tunnel says the tunnel works.
    HttpRequest request;
    request.url = QUrl(QString::fromStdString(deployment().plainCheckUrl));
    request.proxy = HttpProxy{QStringLiteral("127.0.0.1"), quint16(m_state.localProxyPort)};
    request.reuseConnection = false;
    QElapsedTimer stopwatch;
    stopwatch.start();
    const HttpResponse response = co_await sendLimited(std::move(request), timeLimit);
    const int elapsed = int(stopwatch.elapsed());
    if (response.status == 204 || response.status == 200)
        co_return elapsed;
    vlog("VERIFY", QStringLiteral("%1 check unreachable (status %2, %3 ms)").arg(label).arg(response.status).arg(elapsed));
    co_return std::nullopt;
}

QCoro::Task<bool> TunnelVerifier::hotSwitchOutbound(QString group)
{
    const Json tagIndex = CoreConfigBuilder::outboundTagIndex();
    const bool switched = co_await putSelector(group);
    if (!switched)
        co_return false;
    co_await sleepFor(kAfterSwitchWait);
    const std::optional<int> ms = co_await measureCheckLatency(kHotSwitchCheckLimit, QStringLiteral("hot-switch"));
    if (!ms) {
        // The public group does not answer: back to the backup group that did.
        if (group == kTagPublic)
            co_await putSelector(kTagFallback);
        co_return false;
    }
    QString label = withMs(group == kTagFallback ? QStringLiteral("FB- Backup") : QStringLiteral("Auto"), *ms);
    const QString tag = co_await memberInUse(group);
    if (!tag.isEmpty() && tagIndex.is_object() && tagIndex.contains(tag.toStdString())) {
        const Json entry = tagIndex[tag.toStdString()];
        const NodeRecord node = nodeOf(entry);
        m_state.currentNodeKey = QString::fromStdString(endpointKey(node));
        label = withMs(m_state.supervisor().connectedNodeLabel(regionOf(entry), node), *ms);
    }
    const QString mode = m_state.supervisor().routingModeLabel();
    m_state.update([&] {
        m_state.tunnelVerified = true;
        m_state.routeLabel = label;
        m_state.speedTestLabel.clear();
        m_state.statusText = velto::tr("status_connected_ok", {{"mode", mode}});
    });
    co_return true;
}

std::optional<TunnelVerifier::FastestMember> TunnelVerifier::pickFastest(const Json &tagIndex, const Json &delays,
                                                                        std::map<QString, int> *countsPerRegion)
{
    if (!tagIndex.is_object() || !delays.is_object())
        return std::nullopt;
    int best = 999999;
    std::optional<FastestMember> fastest;
    for (auto it = tagIndex.begin(); it != tagIndex.end(); ++it) {
        int delay = 0;
        if (delays.contains(it.key()) && delays[it.key()].is_number())
            delay = int(delays[it.key()].get<double>());
        if (delay < 1)
            continue;
        const QString region = regionOf(it.value());
        if (countsPerRegion && !region.isEmpty())
            ++(*countsPerRegion)[region];
        if (delay < best) {
            best = delay;
            fastest = FastestMember{QString::fromStdString(it.key()), delay};
        }
    }
    return fastest;
}

QCoro::Task<bool> TunnelVerifier::switchInPlace()
{
    const Json tagIndex = CoreConfigBuilder::outboundTagIndex();
    const QString group = activeGroup(CoreConfigBuilder::hasFallbackSplit());
    const QString checkUrl = QString::fromUtf8(
        QUrl::toPercentEncoding(QString::fromStdString(deployment().checkUrl)));
    const QString path = QStringLiteral("/group/%1/delay?url=%2&timeout=%3")
                             .arg(group, checkUrl)
                             .arg(kGroupDelayTestTimeoutMs);
    const HttpResponse response = co_await controller("GET", path, std::nullopt, kGroupDelayLimit);
    if (response.status != 200)
        co_return false;
    const Json delays = parseJsonLenientNoThrow(response.body.toStdString());
    std::map<QString, int> counts;
    const auto fastest = pickFastest(tagIndex, delays, &counts);
    if (!fastest)
        co_return false;
    // The engine's URL-test group already runs through its fastest member;
    // the system only adopts it, never moves it.
    const Json entry = tagIndex[fastest->tag.toStdString()];
    const QString region = regionOf(entry);
    const NodeRecord node = nodeOf(entry);
    const QString key = QString::fromStdString(endpointKey(node));
    m_state.currentNodeKey = key;
    if (m_state.services().recordNodeSuccess)
        runDetached(m_state.services().recordNodeSuccess(region, key), "VAULT");
    const QString label = withMs(m_state.supervisor().connectedNodeLabel(region, node), fastest->delayMs);
    const QString mode = m_state.supervisor().routingModeLabel();
    m_state.update([&] {
        m_state.aliveNodes = counts;
        m_state.tunnelVerified = true;
        m_state.routeLabel = label;
        m_state.speedTestLabel.clear();
        m_state.statusText = velto::tr("status_connected_ok", {{"mode", mode}});
    });
    co_return true;
}

} // namespace velto
