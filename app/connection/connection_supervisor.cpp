#include "app/connection/connection_supervisor.h"

#include "app/connection/failover_controller.h"
#include "app/connection/home_state.h"
#include "app/connection/tunnel_verifier.h"
#include "app/core/text_table.h"
#include "app/engine/engine_service.h"
#include "app/platform/clock.h"
#include "app/platform/detached.h"

#include <QTextBoundaryFinder>
#include <QTimer>

namespace velto {

namespace {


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

} // namespace

// Cut by user-perceived characters: an emoji, a flag or a letter with its
// marks is one character and is never split.
QString ConnectionSupervisor::truncated(const QString &text, int length)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    qsizetype end = 0;
    while (finder.toNextBoundary() != -1) {
        if (count == length)
            return text.left(end) + QStringLiteral("...");
        ++count;
        end = finder.position();
    }
    return text;
}

namespace {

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
    return !m_state.inForeground || !m_state.connectedAndIdle();
}

// Failure texts an operation leaves in the status line when its stop ends a
// connection; the "Stopped" that follows must not replace them.
bool ConnectionSupervisor::isOwnFailureText(const TextRef &text)
{
    return text == TextRef::key("connect_timeout_30s") || text == TextRef::key("status_no_nodes")
           || text == TextRef::key("status_no_nodes_free");
}

void ConnectionSupervisor::onEngineStatus(EngineState status)
{
    HomeState &s = m_state;
    if (!s.isMounted())
        return;
    const ConnectionPhase phase = s.phase();

    // The user's stop owns the state until it is over: the engine's events
    // only record where the engine is.
    if (phase == ConnectionPhase::Stopping) {
        s.transition({ConnectionPhase::Stopping}, {std::nullopt, status});
        return;
    }

    switch (status) {
    case EngineState::Stopped:
        if (s.services().engineCalls.isRunning && s.services().engineCalls.isRunning()) {
            // The stop of an engine a newer one has replaced: nothing of the
            // running connection changes.
            return;
        }
        if (s.phaseIn(phases::kBusy)) {
            // A connect, reconnect or reload restarts the engine: the phase,
            // the session and the timers go on.
            s.transition(phases::kBusy, {std::nullopt, EngineState::Starting, TextRef::key("status_failover")});
            return;
        }
        {
            // The engine stopped on its own (or a failed start's stop is
            // handled): the connection ends, and any remedy under way with it.
            const bool coreError = s.connectStartedAt && Clock::nowMs() - *s.connectStartedAt < kCoreErrorWindow.count();
            const TextRef shown = isOwnFailureText(s.statusText) ? s.statusText
                                                                 : TextRef::key(coreError ? "status_core_err" : "status_idle");
            s.connectStartedAt.reset();
            s.transition(phases::kEndedByEngineExit, {ConnectionPhase::Idle, EngineState::Stopped, shown});
        }
        return;
    case EngineState::Started: {
        s.connectStartedAt.reset();
        // Direct routing is connected once the engine runs: nothing verifies.
        // Entering Connected arms the supervision timers.
        const bool direct = routingModeOf(s.routingMode) == RoutingMode::Direct
                            && s.phaseIn({ConnectionPhase::Connecting, ConnectionPhase::Verifying,
                                          ConnectionPhase::Connected});
        if (direct)
            s.transition(PhaseSet::any(), {ConnectionPhase::Connected, EngineState::Started,
                                           TextRef::key("status_connected_detail", {{"mode", routingModeText()}})});
        else
            s.transition(PhaseSet::any(), {std::nullopt, EngineState::Started});
        // Only a connection starts the traffic session: an engine that
        // comes up after the connection ended is no session.
        if (s.phase() != ConnectionPhase::Idle)
            s.startTrafficSession();
        return;
    }
    case EngineState::Starting:
        s.transition(PhaseSet::any(), {std::nullopt, EngineState::Starting, TextRef::key("status_starting")});
        return;
    case EngineState::Stopping:
        s.transition(PhaseSet::any(), {std::nullopt, EngineState::Stopping, TextRef::key("status_stopping")});
        return;
    }
}

std::chrono::minutes ConnectionSupervisor::rotationPeriod() const
{
    if (exitModeOf(m_state.exitMode) == ExitMode::FreeOnly) {
        if (m_state.onFallback)
            return std::chrono::minutes(std::clamp(m_state.fallbackBackoffMinutes, 2, 10));
        return kFreeRotation;
    }
    return kPaidRotation;
}

// Called by HomeState::transition only: the timers belong to the phase.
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
    // A verified connection takes a waiting fresh pool at its first idle
    // tick. An unverified one probes on every tick whatever waits: the
    // probe decides, and from Connected the reload comes at the next tick.
    const bool reloadWaits = m_state.pendingPublicReload && m_state.onFallback && !m_state.freshPublicPool.empty();
    if (reloadWaits && m_state.phase() == ConnectionPhase::Connected && isTrafficIdle()) {
        m_state.startInRun(m_state.failover().idleReloadPublicPool(m_state.freshPublicPool), "RELOAD");
        return;
    }
    m_state.startInRun(m_state.failover().probeTunnel(), "PROBE");
    m_state.healthTickCount += 1;
    if (m_state.healthTickCount % kHeartbeatEveryTicks == 0 && !m_state.uidHash.isEmpty()
        && !m_state.selectedRegions.isEmpty() && m_state.services().sendHeartbeat)
        m_state.startInRun(m_state.services().sendHeartbeat(m_state.selectedRegions.first(), m_state.uidHash),
                           "HEARTBEAT");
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
        if (!m_state.connectedAndIdle())
            return;
        m_state.transition(phases::kSettled, {.timers = HomeState::Timers::Restart});
        // The check belongs to the connection running now: one that ended
        // in the two seconds finds its guard stale.
        QTimer::singleShot(kResumeCheckDelay, &m_state, [this, guard = m_state.runGuard()] {
            if (guard.isCurrent())
                m_state.startInRun(resumedCheck(), "RESUME");
        });
        return;
    }
    case AppLifecycleState::Inactive:
    case AppLifecycleState::Hidden:
    case AppLifecycleState::Paused:
        m_state.inForeground = false;
        m_state.transition(PhaseSet::any(), {.timers = HomeState::Timers::Cancel});
        return;
    case AppLifecycleState::Detached:
        return;
    }
}

void ConnectionSupervisor::onLifecycleResumedCheck()
{
    m_state.startInRun(resumedCheck(), "RESUME");
}

QCoro::Task<> ConnectionSupervisor::resumedCheck()
{
    if (!m_state.isMounted() || isBusyOrAway())
        co_return;
    // Its result is not used; the guard ends it when the user stops meanwhile.
    co_await m_state.verifier().switchInPlace(m_state.runGuard());
}

TextRef ConnectionSupervisor::connectedNodeText(const QString &region, const NodeRecord &node) const
{
    const QString tag = QString::fromStdString(nodeText(node, "tag")).trimmed();
    const QString separator = QStringLiteral(" · ");
    if (region == QStringLiteral("CUSTOM")) {
        const QString shortTag = truncated(tag, kCustomTagLength);
        return TextRef::joined({TextRef::literal(QStringLiteral("CUSTOM")), TextRef::literal(shortTag)}, separator);
    }
    TextRef name = TextRef::literal(region);
    for (const auto &continent : m_state.regionCatalogue)
        for (const auto &sub : continent.subRegions)
            for (const auto &country : sub.countries)
                if (country.countryCode == region) {
                    // The flag is data; the country's name is the language's.
                    name = TextRef::joined(
                        {TextRef::literal(country.flagEmoji), TextRef::country(region, country.countryName)},
                        QStringLiteral(" "));
                }
    const QString shortTag = truncated(tag, kRegionTagLength);
    return TextRef::joined({name, TextRef::literal(shortTag)}, separator);
}

QString ConnectionSupervisor::connectedNodeLabel(const QString &region, const NodeRecord &node) const
{
    return connectedNodeText(region, node).text();
}

TextRef ConnectionSupervisor::routingModeText() const
{
    switch (routingModeOf(m_state.routingMode)) {
    case RoutingMode::Global:
        return TextRef::key("mode_global");
    case RoutingMode::Direct:
        return TextRef::key("mode_direct");
    case RoutingMode::Smart:
        break;
    }
    return TextRef::key("mode_smart");
}

QString ConnectionSupervisor::routingModeLabel() const
{
    return routingModeText().text();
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
