/*
 * Decides whether a started engine carries traffic and, when it does, records the route in use and
 * moves the connection to Connected. verifyConnection runs timed checks, may move the selector
 * from the public group to the backup group, and hands a good result to applyVerifiedRoute, which
 * looks up the member in use. hotSwitchOutbound moves the selector to a group the caller names,
 * while switchInPlace only reads the engine's delay figures. All of them share HomeState, work
 * from a copy of the engine session taken at their start, and leave Connected to a transition that
 * accepts only the phase they began in.
 */
#include "app/connection/tunnel_verifier.h"

#include "app/connection/connect_flow.h"
#include "app/connection/connection_supervisor.h"
#include "app/connection/home_state.h"
#include "app/connection/probe_result.h"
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

// After a wait the guard is asked first: once it is stale the state (and this
// object with it) may be gone, and even reading m_state would touch freed memory.

namespace {

using namespace connect_timing;

// Group names as the controller calls take them. The public and fallback groups apply to a split
// session, the auto group to any other.
const QString kTagAuto = QStringLiteral("outbound-auto");
const QString kTagPublic = QStringLiteral("outbound-public");
const QString kTagFallback = QStringLiteral("outbound-fallback");
const QString kBackupLabel = QStringLiteral("FB- Backup");
const QString kAutoLabel = QStringLiteral("Auto");
// Above every delay the engine reports; a larger one is no measure.
constexpr int kNoDelay = 999999;

// An entry without a text region gives an empty string: pickFastest then leaves the member out of
// its counts, and applyVerifiedRoute picks a substitute region.
QString regionOf(const Json &entry)
{
    if (entry.is_object() && entry.contains("region") && entry["region"].is_string())
        return QString::fromStdString(entry["region"].get<std::string>());
    return QString();
}

// Falls back to an empty object, so poolEndpointKey and connectedNodeText are handed an object
// even for an entry of another shape.
NodeRecord nodeOf(const Json &entry)
{
    if (entry.is_object() && entry.contains("node") && entry["node"].is_object())
        return entry["node"];
    return NodeRecord::object();
}

// Appends the delay to a label: "Auto" with 85 reads "Auto · 85ms".
TextRef withMs(const TextRef &label, int ms)
{
    return TextRef::joined({label, TextRef::literal(QString::number(ms) + QStringLiteral("ms"))}, QStringLiteral(" · "));
}

QString plainCheckUrl()
{
    return QString::fromStdString(deployment().plainCheckUrl);
}

} // namespace

// Reads onFallback at the moment of the call. applyVerifiedRoute takes the flag as an argument
// instead, because its caller already knows which group answered.
QString TunnelVerifier::activeGroup(bool split) const
{
    if (!split)
        return kTagAuto;
    return m_state.onFallback ? kTagFallback : kTagPublic;
}

// The guard is asked before the sleep because m_state is read to start it. After the sleep only
// the guard, a copy held by this coroutine, is touched, so the verifier itself may be gone by
// then.
QCoro::Task<bool> TunnelVerifier::pause(ScopeGuard guard, std::chrono::milliseconds duration)
{
    if (!guard.isCurrent())
        co_return false;
    co_await m_state.services().engineCalls.sleep(duration);
    co_return guard.isCurrent();
}

// Tries in order: wait for the controller, check the outbound in use, then either retry once or,
// on a split session still on the public group, move to the backup group and check there up to
// twice. The first check that answers goes to applyVerifiedRoute, whose answer is the result.
// Every wait is followed by a guard test before state is read again.
QCoro::Task<bool> TunnelVerifier::verifyConnection(ScopeGuard guard)
{
    HomeState &s = m_state;
    if (!guard.isCurrent())
        co_return false;
    // Copies: the engine this run started, whatever starts meanwhile, and
    // the phase the caller runs in, the only one this may move from.
    const EngineSession session = s.engineSession;
    const ConnectionPhase from = s.phase();
    const bool split = session.fallbackSplit;
    EngineCalls &engine = s.services().engineCalls;

    // Controller readiness; its absence alone does not fail verification.
    for (int attempt = 1; attempt <= kControllerTries; ++attempt) {
        const bool ready = co_await engine.version(session, kVersionLimit);
        if (!guard.isCurrent())
            co_return false;
        if (ready)
            break;
        // The last try skips the retry wait and falls through to the traffic check, which decides
        // alone.
        if (attempt == kControllerTries)
            break;
        if (!co_await pause(guard, kVersionRetryWait))
            co_return false;
    }

    if (!co_await pause(guard, kBeforeFirstCheck))
        co_return false;
    // An engine that stopped during the waits cannot answer, so the checks and the selector move
    // are skipped.
    if (s.engineState() == EngineState::Stopped)
        co_return false;

    std::optional<int> ms = co_await measureCheckLatency(kPrimaryCheckLimit, QStringLiteral("primary"));
    if (!guard.isCurrent())
        co_return false;
    if (ms) {
        const bool applied = co_await applyVerifiedRoute(*ms, s.onFallback, guard, session, from);
        co_return applied;
    }

    // No other group is left to move to: the backup group is already in use, or the session has
    // only the auto group. One more check settles it.
    if (s.onFallback || !split) {
        if (!co_await pause(guard, kRetryCheckPause))
            co_return false;
        ms = co_await measureCheckLatency(kRetryCheckLimit, QStringLiteral("retry"));
        if (!guard.isCurrent() || !ms)
            co_return false;
        const bool applied = co_await applyVerifiedRoute(*ms, s.onFallback, guard, session, from);
        co_return applied;
    }

    // The public members do not answer: move the selector to the backup
    // group. Only a current run moves it: a late one would move a newer
    // engine's selector behind that run's back.
    const bool switched = co_await engine.putSelector(session, kTagFallback, kSelectorPutLimit);
    if (!guard.isCurrent() || !switched)
        co_return false;
    if (!co_await pause(guard, kAfterSwitchWait))
        co_return false;
    ms = co_await measureCheckLatency(kRetryCheckLimit, QStringLiteral("backup"));
    if (!guard.isCurrent())
        co_return false;
    // The first check after the move may fail while the backup group is still settling, so a
    // second one follows under the primary limit before giving up.
    if (!ms) {
        if (!co_await pause(guard, kSwitchRecheckPause))
            co_return false;
        ms = co_await measureCheckLatency(kPrimaryCheckLimit, QStringLiteral("backup-recheck"));
        if (!guard.isCurrent())
            co_return false;
    }
    if (!ms)
        co_return false;
    // The backup group carries the traffic from here on.
    s.transition({from}, {.onFallback = true});
    // Passes true outright instead of reading onFallback back. If the phase left `from` meanwhile,
    // the test at the start of applyVerifiedRoute ends this with false.
    const bool applied = co_await applyVerifiedRoute(*ms, true, guard, session, from);
    co_return applied;
}

// The session comes by value: the tag index is used after a wait, when the state may already hold
// a newer engine's session.
QCoro::Task<bool> TunnelVerifier::applyVerifiedRoute(int ms, bool fallbackGroup, ScopeGuard guard, EngineSession session,
                                                     ConnectionPhase from)
{
    HomeState &s = m_state;
    // The phase is tested here to spare the controller request; the transition at the end tests it
    // again, since it can change during the wait.
    if (!guard.isCurrent() || s.phase() != from)
        co_return false;
    const Json &tagIndex = session.outboundTagIndex;
    // Without a split the group is the auto one, whatever fallbackGroup says.
    const QString group = session.fallbackSplit ? (fallbackGroup ? kTagFallback : kTagPublic) : kTagAuto;
    const QString tag = co_await s.services().engineCalls.memberInUse(session, group, kProxiesLimit);
    if (!guard.isCurrent())
        co_return false;

    TextRef label;
    QString aliveRegion;
    // contains must come first: reading a missing key from a const Json object is undefined. An
    // empty or unknown tag skips the node details but does not fail the verification.
    if (!tag.isEmpty() && tagIndex.is_object() && tagIndex.contains(tag.toStdString())) {
        const Json entry = tagIndex[tag.toStdString()];
        const QString region = regionOf(entry);
        const NodeRecord node = nodeOf(entry);
        const QString key = QString::fromStdString(poolEndpointKey(node));
        s.currentNodeKey = key;
        if (s.services().recordNodeSuccess)
            s.startInRun(s.services().recordNodeSuccess(region, key), "VAULT");
        label = withMs(s.supervisor().connectedNodeText(region, node), ms);
        // The backup group still gets a name when its member is unknown. For other groups the
        // label stays empty, and the route label shown before is kept.
        aliveRegion = region;
    } else if (fallbackGroup) {
        label = withMs(TextRef::literal(kBackupLabel), ms);
    }

    // Only needed to seed an empty aliveNodes below. With no region from the entry, the first
    // selected region serves, and "US" when none is selected.
    if (aliveRegion.isEmpty())
        aliveRegion = s.selectedRegions.isEmpty() ? QStringLiteral("US") : s.selectedRegions.first();
    // An engine that ended meanwhile carries nothing, whatever the check
    // saw a moment before: never connected without an engine.
    const auto &isRunning = s.services().engineCalls.isRunning;
    // Without an isRunning hook the test is skipped. It stands after the last wait, so nothing
    // suspends between it and the transition.
    if (isRunning && !isRunning())
        co_return false;
    const TextRef mode = s.supervisor().routingModeText();
    const bool moved = s.transition({from}, {ConnectionPhase::Connected, std::nullopt, TextRef::key("status_connected_ok", {{"mode", mode}})}, [&] {
        if (s.aliveNodes.empty())
            s.aliveNodes[aliveRegion] = 1;
        if (!label.empty())
            s.routeLabel = label;
    }).made;
    co_return moved;
}

// Takes no guard, so callers must ask theirs before and after. Once the wait ends it uses only its
// own locals, never m_state. The label serves the log alone.
QCoro::Task<std::optional<int>> TunnelVerifier::measureCheckLatency(std::chrono::milliseconds timeLimit, QString label)
{
    std::optional<int> ms =
        co_await m_state.services().engineCalls.checkThroughTunnel(m_state.localProxyPort, plainCheckUrl(), timeLimit);
    if (!ms)
        vlog("VERIFY", QStringLiteral("%1 check unreachable").arg(label));
    co_return ms;
}

// Moves the selector, lets it settle, and makes a single check with no retry. The phase is not
// compared along the way; the closing transition refuses the move if it has left the starting one.
QCoro::Task<bool> TunnelVerifier::hotSwitchOutbound(ScopeGuard guard, QString group)
{
    HomeState &s = m_state;
    if (!guard.isCurrent())
        co_return false;
    const EngineSession session = s.engineSession;
    const ConnectionPhase from = s.phase();
    EngineCalls &engine = s.services().engineCalls;
    const bool switched = co_await engine.putSelector(session, group, kSelectorPutLimit);
    if (!guard.isCurrent() || !switched)
        co_return false;
    if (!co_await pause(guard, kAfterSwitchWait))
        co_return false;
    const std::optional<int> ms = co_await engine.checkThroughTunnel(s.localProxyPort, plainCheckUrl(), kHotSwitchCheckLimit);
    if (!guard.isCurrent())
        co_return false;
    if (!ms) {
        // The public group does not answer: back to the backup group that did.
        if (group == kTagPublic)
            co_await engine.putSelector(session, kTagFallback, kSelectorPutLimit);
        co_return false;
    }
    // The generic label stands unless the member in use is found in the tag index, in which case
    // the node's own text replaces it with the same delay.
    TextRef label = withMs(TextRef::literal(group == kTagFallback ? kBackupLabel : kAutoLabel), *ms);
    const QString tag = co_await engine.memberInUse(session, group, kProxiesLimit);
    if (!guard.isCurrent())
        co_return false;
    const Json &tagIndex = session.outboundTagIndex;
    if (!tag.isEmpty() && tagIndex.is_object() && tagIndex.contains(tag.toStdString())) {
        const Json entry = tagIndex[tag.toStdString()];
        const NodeRecord node = nodeOf(entry);
        s.currentNodeKey = QString::fromStdString(poolEndpointKey(node));
        label = withMs(s.supervisor().connectedNodeText(regionOf(entry), node), *ms);
    }
    const TextRef mode = s.supervisor().routingModeText();
    const bool moved = s.transition({from}, {ConnectionPhase::Connected, std::nullopt, TextRef::key("status_connected_ok", {{"mode", mode}})}, [&] {
        s.routeLabel = label;
        s.speedTestLabel.clear();
    }).made;
    co_return moved;
}

// Walks the tag index rather than the delays, so a delay for an unknown tag is ignored and the tag
// returned is a key of tagIndex. The counts are added to what the map already holds and cover
// every member with a valid delay, not just the fastest.
std::optional<TunnelVerifier::FastestMember> TunnelVerifier::pickFastest(const Json &tagIndex, const Json &delays,
                                                                        std::map<QString, int> *countsPerRegion)
{
    if (!tagIndex.is_object() || !delays.is_object())
        return std::nullopt;
    int best = kNoDelay;
    std::optional<FastestMember> fastest;
    for (auto it = tagIndex.begin(); it != tagIndex.end(); ++it) {
        if (!delays.contains(it.key()) || !delays[it.key()].is_number())
            continue;
        // Checked before the conversion: a NaN, an infinity or 1e300 from the
        // controller would make it undefined.
        const double reported = delays[it.key()].get<double>();
        // Zero, negative and NaN values fail this test, as does 999999 itself. The conversion
        // drops the fraction, so 80.9 and 80 both become 80 and tie.
        if (!(reported >= 1 && reported < double(kNoDelay)))
            continue;
        const int delay = int(reported);
        const QString region = regionOf(it.value());
        if (countsPerRegion && !region.isEmpty())
            ++(*countsPerRegion)[region];
        // Strictly less, so a later member with an equal delay does not displace the earlier one.
        if (delay < best) {
            best = delay;
            fastest = FastestMember{QString::fromStdString(it.key()), delay};
        }
    }
    return fastest;
}

// Sends no selector request: it asks for the active group's delays and shows the fastest member as
// the route. False when the controller gives no delays or none is usable.
QCoro::Task<bool> TunnelVerifier::switchInPlace(ScopeGuard guard)
{
    HomeState &s = m_state;
    if (!guard.isCurrent())
        co_return false;
    const EngineSession session = s.engineSession;
    const ConnectionPhase from = s.phase();
    const QString group = activeGroup(session.fallbackSplit);
    const std::optional<Json> delays = co_await s.services().engineCalls.groupDelays(session, group, kGroupDelayLimit);
    // The phase is compared here as well as in the transition, because currentNodeKey and the
    // success record are written before that.
    if (!guard.isCurrent() || !delays || s.phase() != from)
        co_return false;
    std::map<QString, int> counts;
    const Json &tagIndex = session.outboundTagIndex;
    const auto fastest = pickFastest(tagIndex, *delays, &counts);
    if (!fastest)
        co_return false;
    // The engine's URL-test group already runs through its fastest member;
    // the system only adopts it, never moves it.
    const Json entry = tagIndex[fastest->tag.toStdString()];
    const QString region = regionOf(entry);
    const NodeRecord node = nodeOf(entry);
    const QString key = QString::fromStdString(poolEndpointKey(node));
    s.currentNodeKey = key;
    if (s.services().recordNodeSuccess)
        s.startInRun(s.services().recordNodeSuccess(region, key), "VAULT");
    const TextRef label = withMs(s.supervisor().connectedNodeText(region, node), fastest->delayMs);
    const TextRef mode = s.supervisor().routingModeText();
    s.transition({from}, {ConnectionPhase::Connected, std::nullopt, TextRef::key("status_connected_ok", {{"mode", mode}})}, [&] {
        // Replaces the whole map, since these counts cover every measured member;
        // applyVerifiedRoute knows a single member and only fills an empty map.
        s.aliveNodes = counts;
        s.routeLabel = label;
        s.speedTestLabel.clear();
    });
    co_return true;
}

} // namespace velto
