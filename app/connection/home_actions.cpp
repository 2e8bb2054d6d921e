/*
 * Derives the home screen's texts and figures from the connection state, and runs the speed test
 * and the settings callbacks that change it. The figures hold no data of their own: most rest on
 * displayState, and node counts read 0 until it says Connected. The speed test sends two timed
 * requests through the local proxy, then writes its result by a phase transition or moves the
 * connection to Suspect and starts a failover. The callbacks write to the preference store first
 * and to the state after. Coroutines that wait must ask their guard before they touch the state
 * again.
 */
#include "app/connection/home_actions.h"

#include "app/connection/connection_supervisor.h"
#include "app/connection/exit_modes.h"
#include "app/connection/failover_controller.h"
#include "app/connection/home_state.h"
#include "app/core/text_table.h"
#include "app/platform/async_helpers.h"
#include "app/platform/deployment.h"
#include "app/platform/detached.h"
#include "app/platform/http_client.h"
#include "app/platform/log.h"
#include "app/platform/preference_store.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QUrl>
#include <algorithm>
#include <map>

namespace velto {

// After a wait the guard is asked first: once it is stale the state (and this
// object with it) may be gone, and even reading m_state would touch freed memory.

namespace {

// A GET through the engine's mixed port: the check and the speed test
// measure the tunnel, so they must not bypass it.
HttpRequest tunnelRequest(const std::string &url, int localProxyPort)
{
    HttpRequest request;
    request.url = QUrl(QString::fromStdString(url));
    request.timeout = HomeActions::kSpeedTestLimit;
    request.proxy = HttpProxy{QStringLiteral("127.0.0.1"), quint16(localProxyPort)};
    return request;
}

// The request under one overall limit (the client's own limit covers the
// connect and the head, not a slow body); nothing on failure or time-out.
QCoro::Task<std::optional<HttpResponse>> sendWithinLimit(HttpRequest request)
{
    auto cancel = CancelToken::create();
    // The token has to be in the request before the request is moved into the call below;
    // withTimeout is given the same one.
    request.cancel = cancel;
    try {
        auto limited = withTimeout(HttpClient::send(std::move(request)),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(HomeActions::kSpeedTestLimit),
                                   cancel);
        // The wait stays inside the try block because a failed send throws here. Callers then see
        // an error and a time-out alike, as an empty result.
        std::optional<HttpResponse> response = co_await std::move(limited);
        co_return response;
    } catch (const std::exception &e) {
        vlog("SPEED", QStringLiteral("request failed: %1").arg(QString::fromUtf8(e.what()).left(120)));
        co_return std::nullopt;
    }
}

} // namespace

// The engine is asked before isConnecting(), so a connection still being set up shows Verifying,
// not Busy, as soon as its engine has started. Connected needs both a started engine and a
// verified tunnel.
HomeDisplayState HomeActions::displayState(const HomeState &state)
{
    const EngineState engine = state.engineStatus;
    if (engine == EngineState::Started)
        return state.tunnelVerified() ? HomeDisplayState::Connected : HomeDisplayState::Verifying;
    if (state.isConnecting() || engine == EngineState::Starting || engine == EngineState::Stopping)
        return HomeDisplayState::Busy;
    return HomeDisplayState::Idle;
}

QString HomeActions::connectLabel(HomeDisplayState display)
{
    switch (display) {
    case HomeDisplayState::Connected:
        return velto::tr("connected");
    case HomeDisplayState::Verifying:
        return velto::tr("verifying_short");
    case HomeDisplayState::Busy:
        return velto::tr("connecting_short");
    case HomeDisplayState::Idle:
        break;
    }
    return velto::tr("connect_btn");
}

// The stop is tested before displayState, since an engine that is still Started would otherwise
// give the label "connected" or "verifying" during the stop.
QString HomeActions::connectLabel(const HomeState &state)
{
    if (state.stopRunning() || state.phase() == ConnectionPhase::Stopping)
        return velto::tr(state.connectAfterStop() ? "connecting_short" : "status_stopping");
    return connectLabel(displayState(state));
}

// Both conditions count: with the pool switched on but 0 nodes in it, the texts follow the exit
// mode instead.
bool HomeActions::customPoolActive(const HomeState &state)
{
    return state.useCustomPool && state.customNodeCount > 0;
}

// The custom pool wins over any exit mode. VipShared is also the answer for an unknown exit-mode
// text, because exitModeOf turns that into Auto.
ModeChipRow HomeActions::modeChipRow(const HomeState &state)
{
    if (customPoolActive(state))
        return ModeChipRow::Custom;
    switch (exitModeOf(state.exitMode)) {
    case ExitMode::FreeOnly:
        return ModeChipRow::Free;
    case ExitMode::ResidentialOnly:
        return ModeChipRow::VipResidential;
    case ExitMode::Auto:
        break;
    }
    return ModeChipRow::VipShared;
}

QString HomeActions::modeChipText(const HomeState &state)
{
    switch (modeChipRow(state)) {
    case ModeChipRow::Custom:
        return velto::tr("home_mode_custom", {{"n", QString::number(state.customNodeCount)}});
    case ModeChipRow::Free:
        return velto::tr("home_mode_free");
    case ModeChipRow::VipResidential:
        return velto::tr("home_mode_vip_res");
    case ModeChipRow::VipShared:
        break;
    }
    return velto::tr("home_mode_vip");
}

int HomeActions::availableNodeCount(const HomeState &state, const QString &countryCode)
{
    if (displayState(state) != HomeDisplayState::Connected)
        return 0;
    // A lookup by find, as the state is const here; a code without an entry has 0 nodes.
    const auto it = state.aliveNodes.find(countryCode);
    return it == state.aliveNodes.end() ? 0 : it->second;
}

int HomeActions::countAllAvailableNodes(const HomeState &state)
{
    int total = 0;
    for (const auto &continent : state.regionCatalogue)
        for (const auto &sub : continent.subRegions)
            for (const auto &country : sub.countries)
                total += availableNodeCount(state, country.countryCode);
    return total;
}

// The node count has three sources: the custom pool's size, which does not depend on being
// connected, the whole catalogue for the free mode, and just the selected regions otherwise.
QString HomeActions::routingSummaryLabel(HomeState &state)
{
    const QString mode = state.supervisor().routingModeLabel();
    if (customPoolActive(state))
        return velto::tr("home_summary_custom", {{"mode", mode}, {"n", QString::number(state.customNodeCount)}});
    if (exitModeOf(state.exitMode) == ExitMode::FreeOnly)
        return velto::tr("home_summary_free", {{"mode", mode}, {"n", QString::number(countAllAvailableNodes(state))}});
    int regions = 0;
    int nodes = 0;
    // Regions without a working node are left out of the region count. Three selected codes with
    // 4, 0 and 2 nodes give r = 2 and n = 6; while not connected both are 0.
    for (const QString &code : state.selectedRegions) {
        const int n = availableNodeCount(state, code);
        if (n > 0)
            ++regions;
        nodes += n;
    }
    return velto::tr("home_summary",
                     {{"mode", mode}, {"r", QString::number(regions)}, {"n", QString::number(nodes)}});
}

QString HomeActions::trafficSpeedLine(const HomeState &state)
{
    return QStringLiteral("↑ ") + state.uploadSpeedText + QStringLiteral("   ↓ ") + state.downloadSpeedText;
}

QString HomeActions::trafficUsageLine(const HomeState &state)
{
    // Goes by what the connection was made with, not by the useCustomPool setting the mode chip
    // reads, so the two can differ.
    if (state.connectedOnCustomPool)
        return velto::tr("session_usage_custom", {{"f", state.freeUsageText}});
    return velto::tr("session_usage_short", {{"s", state.paidUsageText}, {"f", state.freeUsageText}});
}

QString HomeActions::speedTestButtonLabel(const HomeState &state)
{
    return state.speedTestLabel.empty() ? velto::tr("speed_test_btn") : state.speedTestLabel.text();
}

std::vector<CountryEntry> HomeActions::resolveSelectedCountries(const HomeState &state)
{
    // The pointers lead into state.regionCatalogue and are used only within this call; the result
    // holds copies. A code listed twice resolves to its last entry.
    std::map<QString, const CountryEntry *> byCode;
    for (const auto &continent : state.regionCatalogue)
        for (const auto &sub : continent.subRegions)
            for (const auto &country : sub.countries)
                byCode[country.countryCode] = &country;
    std::vector<CountryEntry> out;
    out.reserve(size_t(state.selectedRegions.size()));
    for (const QString &code : state.selectedRegions) {
        const auto it = byCode.find(code);
        if (it != byCode.end())
            out.push_back(*it->second);
        else
            out.push_back(newCountryEntry(code, code, QStringLiteral("🌐"), 0));
    }
    return out;
}

QString HomeActions::formatSpeed(qint64 bytes, qint64 elapsedMs)
{
    // The lower bound also keeps the division from meeting zero: 524288 bytes in 0 ms count as
    // 0.05 s, which gives 10240 KB/s and so "10.00 MB/s". The same bytes in 1000 ms give "512
    // KB/s".
    const double seconds = std::clamp(double(elapsedMs) / 1000.0, kMinSpeedSeconds, kMaxSpeedSeconds);
    const double kbps = double(bytes) / 1024.0 / seconds;
    if (kbps >= 1024.0)
        return QString::number(kbps / 1024.0, 'f', 2) + QStringLiteral(" MB/s");
    return QString::number(kbps, 'f', 0) + QStringLiteral(" KB/s");
}

QString HomeActions::speedTestResultLabel(qint64 latencyMs, const QString &speed)
{
    QString label = QStringLiteral("⚡ ") + QString::number(latencyMs) + QStringLiteral("ms");
    if (!speed.isEmpty())
        label += QStringLiteral(" · ↓ ") + speed;
    return label;
}

// The latency request decides whether the tunnel works; the download only adds a speed to the
// label. A failed download therefore still ends in a result, while a failed latency request hands
// the connection to the failover.
QCoro::Task<> HomeActions::runSpeedTest()
{
    HomeState &s = m_state;
    // Only a verified connection that no operation is acting on is measured.
    if (s.speedTestRunning || s.phase() != ConnectionPhase::Connected || s.engineState() != EngineState::Started)
        co_return;
    // A disconnect, a reconnect or any newer run makes the result
    // meaningless: it then ends without a label, a failover or any other
    // change but the button's.
    const ScopeGuard guard = s.runGuard();
    s.update([&] {
        s.speedTestRunning = true;
        s.speedTestLabel = TextRef::key("speed_testing");
    });
    // The button is given back on every way out, a stale run's included,
    // as long as the state lives.
    const ScopeGuard life = s.stateGuard();
    // The two guards differ in reach: the end of a run makes `guard` stale while the state lives
    // on, so only `life` can tell whether `s` may still be touched.
    const auto released = qScopeGuard([&s, life, guard] {
        if (life.isStale())
            return;
        // Set directly and not through update(), which skips the change when no screen is mounted;
        // the flag must fall even then.
        s.speedTestRunning = false;
        // Only this run's own progress text is cleared. A label that another operation has put
        // there meanwhile stays.
        if (guard.isStale() && s.speedTestLabel == TextRef::key("speed_testing"))
            s.speedTestLabel.clear();
        if (s.isMounted())
            s.notifyChanged();
    });
    // Copies: the state may change while the requests run.
    const int port = s.localProxyPort;
    const std::string checkUrl = deployment().checkUrl;
    const std::string fileUrl = deployment().speedTestUrl;

    QElapsedTimer watch;
    watch.start();
    const std::optional<HttpResponse> check = co_await sendWithinLimit(tunnelRequest(checkUrl, port));
    // Read right after the wait, so the figure covers the whole request with its connection
    // set-up, not a bare round trip.
    const qint64 latencyMs = watch.elapsed();
    if (guard.isStale())
        co_return;
    // An error, a time-out and any other status, such as 502, all count as unreachable.
    const bool reachable = check && (check->status == 204 || check->status == 200);

    if (reachable) {
        HttpRequest download = tunnelRequest(fileUrl, port);
        // Both ends of an HTTP range are inclusive, hence the minus one: 524288 bytes are asked
        // for as 0-524287.
        download.headers.emplace_back("Range", "bytes=0-" + QByteArray::number(kSpeedTestBytes - 1));
        watch.restart();
        const std::optional<HttpResponse> file = co_await sendWithinLimit(std::move(download));
        const qint64 downloadMs = watch.elapsed();
        if (guard.isStale())
            co_return;
        QString speed;
        // An error page is no measure of the tunnel's speed.
        const bool fileOk = file && (file->status == 200 || file->status == 206);
        // The bytes received are measured, not the bytes asked for, so the speed is also right
        // when a server ignores the range and answers 200 with the whole file.
        if (fileOk && !file->body.isEmpty())
            speed = formatSpeed(file->body.size(), downloadMs);
        // Only where the test started: a phase another operation set
        // meanwhile is that operation's.
        s.transition({ConnectionPhase::Connected}, {ConnectionPhase::Connected},
                     [&] { s.speedTestLabel = TextRef::literal(speedTestResultLabel(latencyMs, speed)); });
    } else {
        // The transition is refused unless the phase is still Connected, and `made` is then false,
        // so no second failover starts beside another operation. It is true without a mounted
        // screen too.
        const bool moved =
            s.transition({ConnectionPhase::Connected}, {ConnectionPhase::Suspect, std::nullopt, TextRef::key("status_failover")}, [&] {
                // Cleared in the same step as the phase, so no notification goes out with node
                // counts of a tunnel that just failed.
                s.aliveNodes.clear();
                s.speedTestLabel = TextRef::key("status_failover");
            }).made;
        if (moved)
            s.startInRun(s.failover().failoverToNextNode(), "FAILOVER");
    }
}

QCoro::Task<> HomeActions::refreshCustomPoolSummary()
{
    // One reading of the summary, shared with the connect flow.
    co_await m_state.exitModes().refreshCustomPoolSummary();
}

QCoro::Task<> HomeActions::saveSelectedRegions(QStringList regions)
{
    PreferenceStore::instance().setStringList(settings_key::kSelectedRegions, regions);
    m_state.update([&] { m_state.selectedRegions = regions; });
    // This makes the function a coroutine, so an exception from the write above reaches the caller
    // through the task.
    co_return;
}

QCoro::Task<> HomeActions::saveRoutingMode(QString mode)
{
    // Stored as given. A text that is none of the known modes is read as Smart by routingModeOf
    // and is passed over by loadSettings at the next start.
    PreferenceStore::instance().setString(settings_key::kRoutingMode, mode);
    m_state.update([&] { m_state.routingMode = mode; });
    co_return;
}

QCoro::Task<> HomeActions::saveAppRules(RoutingRuleList rules)
{
    auto &prefs = PreferenceStore::instance();
    // Starts from the stored list, so removals from earlier saves add up. syncRoutingPresets skips
    // the ids found in it.
    QStringList deleted = prefs.getStringList(settings_key::kDeletedPresetIds).value_or(QStringList());
    QSet<QString> kept;
    for (const auto &rule : rules)
        kept.insert(rule.id);
    // A preset the user removed stays removed: the next preset merge must
    // not bring it back.
    for (const auto &rule : m_state.appRules)
        if (rule.isPreset && !kept.contains(rule.id) && !deleted.contains(rule.id))
            deleted << rule.id;
    // A preset that is present again loses its removal mark. With presets A and B, saving only A
    // marks B as deleted; a later save that contains B takes the mark off.
    for (const auto &rule : rules)
        if (rule.isPreset)
            deleted.removeAll(rule.id);
    prefs.setStringList(settings_key::kDeletedPresetIds, deleted);
    prefs.setString(settings_key::kAppRules, QString::fromStdString(routingRulesToJsonText(rules)));
    // Replaced last, because the loop above compares the new rules with the old list to find what
    // was removed.
    m_state.update([&] { m_state.appRules = rules; });
    co_return;
}

void HomeActions::ensureRegionCatalogue()
{
    if (!m_state.regionCatalogue.empty())
        return;
    // The built-in list is there at once, so the page need not wait for the network. The refresh
    // then replaces it if the fetch brings a catalogue that is not empty; being silent, it only
    // logs a failure.
    m_state.regionCatalogue = builtinRegionCatalogue();
    m_state.startOwned(m_state.refreshRegions(true), "REGIONS");
}

} // namespace velto
