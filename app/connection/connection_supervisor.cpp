#include "app/connection/connection_supervisor.h"

#include "app/connection/failover_controller.h"
#include "app/connection/home_state.h"
#include "app/connection/tunnel_verifier.h"
#include "app/core/text_table.h"
#include "app/platform/clock.h"
#include "app/platform/detached.h"

#include <QPointer>
#include <QTimer>

namespace velto {

namespace {

const QString kStopped = QStringLiteral("Stopped");
const QString kStarted = QStringLiteral("Started");
const QString kStarting = QStringLiteral("Starting");
const QString kStopping = QStringLiteral("Stopping");

// A speed text that counts as idle: bytes per second, or below 5 KB/s.
bool isIdleSpeedText(const QString &text)
{
    const QString t = text.trimmed().toUpper();
    if (t.isEmpty() || t.endsWith(QStringLiteral(" B/S")))
        return true;
    if (!t.endsWith(QStringLiteral("KB/S")))
        return false;
    bool ok = false;
    double value = t.chopped(4).trimmed().toDouble(&ok);
    if (!ok)
        value = 999;
    return value < 5;
}

QString truncated(const QString &text, int length)
{
    return text.size() > length ? text.left(length) + QStringLiteral("...") : text;
}

std::unique_ptr<QTimer> periodicTimer(HomeState &state, std::chrono::milliseconds period, std::function<void()> tick)
{
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(period);
    timer->setTimerType(Qt::CoarseTimer);
    QObject::connect(timer.get(), &QTimer::timeout, &state, std::move(tick));
    timer->start();
    return timer;
}

} // namespace

bool ConnectionSupervisor::isBusyOrAway() const
{
    return !m_state.inForeground || m_state.engineStatus != kStarted || m_state.isConnecting || m_state.isBusy;
}

// Failure texts an operation leaves in the status line when its stop ends a
// connection; the "Stopped" that follows must not replace them.
bool ConnectionSupervisor::isOwnFailureText(const QString &text)
{
    return text == velto::tr("connect_timeout_30s") || text == velto::tr("status_no_nodes")
           || text == velto::tr("status_no_nodes_free");
}

void ConnectionSupervisor::onEngineStatus(const QVariantMap &event)
{
    if (!m_state.isMounted())
        return;
    const QString status = event.contains(QStringLiteral("status")) ? event.value(QStringLiteral("status")).toString() : kStopped;

    if (status == kStopped && m_state.isBusy) {
        // A connect, failover or reload restarts the engine: the session and
        // the timers go on.
        m_state.update([&] {
            m_state.engineStatus = kStarting;
            m_state.tunnelVerified = false;
            m_state.statusText = velto::tr("status_failover");
        });
        return;
    }

    bool armTimers = false;
    bool startSession = false;
    bool stopSession = false;
    m_state.update([&] {
        m_state.engineStatus = status;
        if (status == kStarted) {
            m_state.connectStartedAt.reset();
            if (m_state.routingMode == QStringLiteral("direct")) {
                m_state.isConnecting = false;
                m_state.tunnelVerified = true;
                m_state.connectProgress = 1;
                m_state.statusText = velto::tr("status_connected_detail", {{"mode", routingModeLabel()}});
            }
            startSession = true;
            armTimers = !m_state.isBusy;
        } else if (status == kStarting) {
            m_state.statusText = velto::tr("status_starting");
        } else if (status == kStopping) {
            m_state.statusText = velto::tr("status_stopping");
        } else if (status == kStopped) {
            m_state.isConnecting = false;
            m_state.connectProgress = 0;
            m_state.tunnelVerified = false;
            const bool coreError =
                m_state.connectStartedAt && Clock::nowMs() - *m_state.connectStartedAt < kCoreErrorWindow.count();
            m_state.connectStartedAt.reset();
            m_state.healthTimer.reset();
            m_state.rotationTimer.reset();
            stopSession = true;
            m_state.uploadSpeedText = QStringLiteral("0 B/s");
            m_state.downloadSpeedText = QStringLiteral("0 B/s");
            m_state.paidUsageText = QStringLiteral("0 B");
            m_state.freeUsageText = QStringLiteral("0 B");
            if (!isOwnFailureText(m_state.statusText))
                m_state.statusText = velto::tr(coreError ? "status_core_err" : "status_idle");
        }
    });
    auto &services = m_state.services();
    if (startSession && services.startTrafficSession)
        services.startTrafficSession();
    if (stopSession && services.stopTrafficSession)
        services.stopTrafficSession();
    if (armTimers)
        armHealthTimers();
}

std::chrono::minutes ConnectionSupervisor::rotationPeriod() const
{
    if (m_state.exitMode == QStringLiteral("free_only")) {
        if (m_state.onFallback)
            return std::chrono::minutes(std::clamp(m_state.fallbackBackoffMinutes, 2, 10));
        return kFreeRotation;
    }
    return kPaidRotation;
}

void ConnectionSupervisor::armHealthTimers()
{
    m_state.healthTimer.reset();
    m_state.rotationTimer.reset();
    if (!m_state.connectedOnCustomPool)
        m_state.rotationTimer = periodicTimer(m_state, rotationPeriod(), [this] { m_state.failover().onRotationTick(); });
    m_state.probeFailureCount = 0;
    m_state.healthTickCount = 0;
    m_state.healthTimer = periodicTimer(m_state, kHealthTick, [this] { onHealthTick(); });
}

void ConnectionSupervisor::onHealthTick()
{
    if (!m_state.isMounted() || isBusyOrAway())
        return;
    if (m_state.pendingPublicReload && m_state.onFallback && !m_state.freshPublicPool.empty() && isTrafficIdle()) {
        runDetached(m_state.failover().idleReloadPublicPool(m_state.freshPublicPool), "RELOAD");
        return;
    }
    runDetached(m_state.failover().probeTunnel(), "PROBE");
    m_state.healthTickCount += 1;
    if (m_state.healthTickCount % kHeartbeatEveryTicks == 0 && !m_state.uidHash.isEmpty()
        && !m_state.selectedRegions.isEmpty() && m_state.services().sendHeartbeat)
        runDetached(m_state.services().sendHeartbeat(m_state.selectedRegions.first(), m_state.uidHash), "HEARTBEAT");
}

bool ConnectionSupervisor::isTrafficIdle() const
{
    return isIdleSpeedText(m_state.uploadSpeedText) && isIdleSpeedText(m_state.downloadSpeedText);
}

void ConnectionSupervisor::didChangeAppLifecycleState(AppLifecycleState lifecycle)
{
    switch (lifecycle) {
    case AppLifecycleState::Resumed: {
        m_state.inForeground = true;
        if (m_state.engineStatus != kStarted || m_state.isConnecting || m_state.isBusy)
            return;
        armHealthTimers();
        QTimer::singleShot(kResumeCheckDelay, &m_state, [this] { runDetached(resumedCheck(), "RESUME"); });
        return;
    }
    case AppLifecycleState::Inactive:
    case AppLifecycleState::Hidden:
    case AppLifecycleState::Paused:
        m_state.inForeground = false;
        m_state.healthTimer.reset();
        m_state.rotationTimer.reset();
        return;
    case AppLifecycleState::Detached:
        return;
    }
}

void ConnectionSupervisor::onLifecycleResumedCheck()
{
    runDetached(resumedCheck(), "RESUME");
}

QCoro::Task<> ConnectionSupervisor::resumedCheck()
{
    if (!m_state.isMounted() || isBusyOrAway())
        co_return;
    co_await m_state.verifier().switchInPlace();
}

QString ConnectionSupervisor::connectedNodeLabel(const QString &region, const NodeRecord &node) const
{
    const QString tag = QString::fromStdString(nodeText(node, "tag")).trimmed();
    if (region == QStringLiteral("CUSTOM")) {
        const QString shortTag = truncated(tag, kCustomTagLength);
        return shortTag.isEmpty() ? QStringLiteral("CUSTOM") : QStringLiteral("CUSTOM · ") + shortTag;
    }
    QString name = region;
    QString flag;
    for (const auto &continent : m_state.regionCatalogue)
        for (const auto &sub : continent.subRegions)
            for (const auto &country : sub.countries)
                if (country.countryCode == region) {
                    flag = country.flagEmoji;
                    name = countryDisplayName(region, country.countryName);
                }
    if (!flag.isEmpty())
        name = flag + QStringLiteral(" ") + name;
    const QString shortTag = truncated(tag, kRegionTagLength);
    return shortTag.isEmpty() ? name : name + QStringLiteral(" · ") + shortTag;
}

QString ConnectionSupervisor::routingModeLabel() const
{
    if (m_state.routingMode == QStringLiteral("global"))
        return velto::tr("mode_global");
    if (m_state.routingMode == QStringLiteral("direct"))
        return velto::tr("mode_direct");
    return velto::tr("mode_smart");
}

bool ConnectionSupervisor::isFallbackNode(const NodeRecord &node)
{
    if (node.is_object()) {
        auto flag = node.find("is_fallback");
        if (flag != node.end() && flag->is_boolean() && flag->get<bool>())
            return true;
    }
    return QString::fromStdString(nodeText(node, "tag")).trimmed().toUpper().startsWith(QStringLiteral("FB-"));
}

} // namespace velto
