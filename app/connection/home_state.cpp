#include "app/connection/home_state.h"

#include "app/connection/connect_flow.h"
#include "app/connection/connection_supervisor.h"
#include "app/connection/exit_modes.h"
#include "app/connection/failover_controller.h"
#include "app/connection/tunnel_verifier.h"
#include "app/control_plane/account_identity.h"
#include "app/core/text_table.h"
#include "app/engine/engine_service.h"
#include "app/platform/detached.h"
#include "app/platform/log.h"
#include "app/platform/preference_store.h"
#include "app/platform/velto_error.h"

#include <QGuiApplication>
#include <QTimer>
#include <map>

namespace velto {

namespace {

AppLifecycleState lifecycleOf(Qt::ApplicationState state)
{
    switch (state) {
    case Qt::ApplicationActive:
        return AppLifecycleState::Resumed;
    case Qt::ApplicationInactive:
        return AppLifecycleState::Inactive;
    case Qt::ApplicationHidden:
        return AppLifecycleState::Hidden;
    case Qt::ApplicationSuspended:
        return AppLifecycleState::Paused;
    }
    return AppLifecycleState::Inactive;
}

// The pool text decoded, or nothing when it is not a JSON object.
std::optional<Json> decodeObject(const QString &text)
{
    Json doc = parseJsonLenientNoThrow(text.toStdString());
    if (!doc.is_object())
        return std::nullopt;
    return doc;
}

// The rules text decoded: a list of objects, else no rules at all.
RoutingRuleList decodeRules(const std::optional<QString> &text)
{
    RoutingRuleList rules;
    if (!text || text->isEmpty())
        return rules;
    const Json doc = parseJsonLenientNoThrow(text->toStdString());
    if (!doc.is_array())
        return {};
    for (const auto &element : doc) {
        if (!element.is_object())
            return {};
        rules.push_back(routingRuleFromJson(element));
    }
    return rules;
}

// Each call the caller left empty is taken from `from`.
template <typename... Call>
void fillMissing(EngineCalls &own, const EngineCalls &from, Call... call)
{
    ((own.*call ? void() : void(own.*call = from.*call)), ...);
}

} // namespace

ExitMode exitModeOf(const QString &text)
{
    if (text == exit_mode::kFreeOnly)
        return ExitMode::FreeOnly;
    if (text == exit_mode::kResidentialOnly)
        return ExitMode::ResidentialOnly;
    return ExitMode::Auto;
}

RoutingMode routingModeOf(const QString &text)
{
    if (text == routing_mode::kGlobal)
        return RoutingMode::Global;
    if (text == routing_mode::kDirect)
        return RoutingMode::Direct;
    return RoutingMode::Smart;
}

HomeState::HomeState(HomeStateServices services, QObject *parent)
    : QObject(parent)
    , statusText(TextRef::key("status_idle"))
    , m_services(std::move(services))
    , m_connectFlow(std::make_unique<ConnectFlow>(*this))
    , m_verifier(std::make_unique<TunnelVerifier>(*this))
    , m_supervisor(std::make_unique<ConnectionSupervisor>(*this))
    , m_failover(std::make_unique<FailoverController>(*this))
    , m_exitModes(std::make_unique<ExitModes>(*this))
{
    if (!m_services.engineCalls.sleep) {
        // Wired from the engine service; tests that fake nothing of the
        // engine get the real controller requests and pauses.
        fillMissing(m_services.engineCalls, EngineCalls::forEngine(m_services.engine), &EngineCalls::start,
                    &EngineCalls::stop, &EngineCalls::subscribe, &EngineCalls::unsubscribe, &EngineCalls::isRunning,
                    &EngineCalls::version, &EngineCalls::putSelector, &EngineCalls::memberInUse,
                    &EngineCalls::groupDelays, &EngineCalls::checkThroughTunnel, &EngineCalls::sleep);
    }
}

HomeState::~HomeState()
{
    // Every guard taken from either scope is stale from here on: a probe, a
    // verification or a loading step that resumes later ends untouched.
    m_run.close();
    m_own.close();
    dispose();
}

ScopeGuard HomeState::beginRun()
{
    m_run.close();
    return m_run.guard();
}

bool HomeState::endAllWork(std::chrono::milliseconds limit)
{
    m_run.close();
    m_own.close();
    healthTimer.reset();
    rotationTimer.reset();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const bool runsEnded = m_run.waitForRunning(limit);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return m_own.waitForRunning(std::max(left, std::chrono::milliseconds(0))) && runsEnded;
}

void HomeState::detachScreen(HomeScreenHooks *hooks)
{
    if (m_hooks == hooks)
        m_hooks = nullptr;
    // Nothing is left to show the connection's operations or to answer
    // their dialogs: they end here rather than run on unseen.
    m_run.close();
}

namespace {

const char *phaseName(ConnectionPhase phase)
{
    switch (phase) {
    case ConnectionPhase::Idle:
        return "Idle";
    case ConnectionPhase::Connecting:
        return "Connecting";
    case ConnectionPhase::Verifying:
        return "Verifying";
    case ConnectionPhase::Connected:
        return "Connected";
    case ConnectionPhase::Suspect:
        return "Suspect";
    case ConnectionPhase::Checking:
        return "Checking";
    case ConnectionPhase::Recovering:
        return "Recovering";
    case ConnectionPhase::Stopping:
        return "Stopping";
    }
    return "?";
}

} // namespace

HomeState::Moved HomeState::transition(PhaseSet from, const Transition &change, const std::function<void()> &alsoSet)
{
    if (!from.contains(m_phase)) {
        // Another operation moved the connection meanwhile; the one asking
        // here no longer owns it.
        vlog("PHASE", QStringLiteral("%1 -> %2 refused")
                          .arg(QString::fromLatin1(phaseName(m_phase)),
                               change.to ? QString::fromLatin1(phaseName(*change.to)) : QStringLiteral("(same)")));
        return {};
    }
    const ConnectionPhase before = m_phase;
    const bool fallbackBefore = onFallback;
    if (change.to)
        m_phase = *change.to;
    switch (change.to.value_or(ConnectionPhase(-1))) {
    case ConnectionPhase::Idle:
        connectProgress = 0;
        onFallback = false;
        engineStatus = EngineState::Stopped;
        // connectStartedAt stays: the "Stopped" a failed start sent is
        // handled after this and tells a core error by it; the next run
        // starts without it.
        // A fresh pool left waiting belongs to the connection that ended.
        pendingPublicReload = false;
        freshPublicPool.clear();
        uploadSpeedText = QStringLiteral("0 B/s");
        downloadSpeedText = QStringLiteral("0 B/s");
        paidUsageText = QStringLiteral("0 B");
        freeUsageText = QStringLiteral("0 B");
        statusText = TextRef::key("status_idle");
        // Whatever still runs of the connection that ended is stale now.
        if (before != ConnectionPhase::Idle)
            m_run.close();
        break;
    case ConnectionPhase::Connecting:
    case ConnectionPhase::Verifying:
        if (before == ConnectionPhase::Idle) {
            // A new connection: nothing of an earlier one carries over.
            connectStartedAt.reset();
            pendingPublicReload = false;
            freshPublicPool.clear();
        }
        break;
    case ConnectionPhase::Connected:
        connectProgress = 1;
        break;
    case ConnectionPhase::Suspect:
    case ConnectionPhase::Checking:
        connectProgress = 1;
        break;
    case ConnectionPhase::Recovering:
        break;
    case ConnectionPhase::Stopping:
        connectProgress = 0;
        onFallback = false;
        connectStartedAt.reset();
        statusText = TextRef::key("status_stopping");
        break;
    default:
        break;
    }
    if (change.engine)
        engineStatus = *change.engine;
    if (change.status)
        statusText = *change.status;
    if (change.progress)
        connectProgress = *change.progress;
    if (change.onFallback)
        onFallback = *change.onFallback;
    if (alsoSet)
        alsoSet();
    applyTimers(before, fallbackBefore, change.timers);
    if (change.to == ConnectionPhase::Idle)
        endTrafficSession();
    if (!isMounted())
        return {true, false};
    emit changed();
    return {true, true};
}

void HomeState::applyTimers(ConnectionPhase before, bool fallbackBefore, Timers timers)
{
    // Settled phases run the timers; the busy ones keep them (their ticks do
    // nothing meanwhile) except a connect run's and the user's stop.
    const bool runsTimers = phases::kSettled.contains(m_phase);
    const bool keepsTimers = m_phase == ConnectionPhase::Checking || m_phase == ConnectionPhase::Recovering;
    bool restart = timers == Timers::Restart && runsTimers;
    if (timers == Timers::ByPhase && runsTimers) {
        // A new settled phase, or another group and with it another
        // rotation period, starts them afresh.
        restart = !phases::kSettled.contains(before) || onFallback != fallbackBefore;
    }
    if (timers == Timers::Cancel || (!runsTimers && !keepsTimers)) {
        healthTimer.reset();
        rotationTimer.reset();
        return;
    }
    if (restart)
        m_supervisor->armHealthTimers();
}

void HomeState::startTrafficSession()
{
    if (m_trafficSession)
        return;
    m_trafficSession = true;
    if (m_services.startTrafficSession)
        m_services.startTrafficSession();
}

void HomeState::endTrafficSession()
{
    if (!m_trafficSession)
        return;
    m_trafficSession = false;
    if (m_services.stopTrafficSession)
        m_services.stopTrafficSession();
}

void HomeState::beginStop()
{
    m_stopRunning = true;
    m_connectAfterStop = false;
}

void HomeState::toggleConnectAfterStop()
{
    m_connectAfterStop = !m_connectAfterStop;
    if (isMounted())
        emit changed();
}

bool HomeState::finishStop()
{
    m_stopRunning = false;
    return std::exchange(m_connectAfterStop, false);
}

bool HomeState::update(const std::function<void()> &change)
{
    if (!isMounted())
        return false;
    change();
    emit changed();
    return true;
}

void HomeState::initState()
{
    // The lifecycle observer (only a GUI application has application states).
    if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        m_lifecycleObserver = connect(gui, &QGuiApplication::applicationStateChanged, this,
                                      [this](Qt::ApplicationState state) {
                                          m_supervisor->didChangeAppLifecycleState(lifecycleOf(state));
                                      });
    }
    // loadSettings yields at its first wait, so the stream subscriptions
    // below exist before anything after its first step runs.
    startOwned(loadSettings(), "SETTINGS");
    subscribeStreams();
    // The custom pool summary is the screen's to read (it shows it); the
    // screen starts it when it attaches.
    // The update check, once, a little after start; the timer is the state's
    // own, so it never fires after the state is gone.
    QTimer::singleShot(kUpdateCheckDelay, Qt::PreciseTimer, this, [this] {
        if (isMounted() && m_hooks)
            m_hooks->runUpdateCheck();
    });
}

void HomeState::subscribeStreams()
{
    if (m_services.engineCalls.subscribe && m_statusSubscription == 0) {
        m_statusSubscription = m_services.engineCalls.subscribe(
            this, [this](EngineState status) { m_supervisor->onEngineStatus(status); });
    }
    if (m_services.subscribeTraffic && !m_trafficSubscription) {
        m_trafficSubscription = m_services.subscribeTraffic(
            this, [this](const TrafficFigures &figures) { onTrafficSnapshot(figures); });
    }
}

void HomeState::onTrafficSnapshot(const TrafficFigures &figures)
{
    update([&] {
        uploadSpeedText = figures.uploadSpeedText;
        downloadSpeedText = figures.downloadSpeedText;
        paidUsageText = figures.paidUsageText;
        freeUsageText = figures.freeUsageText;
    });
}

QCoro::Task<> HomeState::loadSettings()
{
    const ScopeGuard alive = stateGuard();

    // Local data only: no control-plane request before the settings apply.
    co_await m_services.loadEndpointList();
    if (alive.isStale())
        co_return;
    // The identity loads beside the settings, which never wait for it: the
    //    keychain may be locked, or its prompt left open up to its limit. The
    //    load is awaited once the settings are in effect; a failed one is
    //    retried by its own back-off, the account card and the next connect,
    //    and the account card shows the failure meanwhile.
    QCoro::Task<> identityLoad = m_services.loadIdentity();
    co_await m_services.loadHealthVault();
    if (alive.isStale())
        co_return;

    // A stored value of the wrong type throws here and ends the loading.
    auto &prefs = PreferenceStore::instance();
    const auto storedRegions = prefs.getStringList(settings_key::kSelectedRegions);
    const auto storedRoutingMode = prefs.getString(settings_key::kRoutingMode);
    const bool storedLanShare = prefs.getBool(settings_key::kLanShare).value_or(false);
    const bool storedUseTun = prefs.getBool(settings_key::kUseTun).value_or(true);
    const bool freePoolOnly = prefs.getBool(settings_key::kFreePoolOnly).value_or(false);
    const QString storedExitMode =
        prefs.getString(settings_key::kExitMode).value_or(freePoolOnly ? exit_mode::kFreeOnly : exit_mode::kAuto);
    const int storedPort = int(prefs.getInt(settings_key::kLocalProxyPort).value_or(10808));
    const bool storedEdgeEnabled = prefs.getBool(settings_key::kEdgeEnabled).value_or(false);
    const int storedEdgePort = int(prefs.getInt(settings_key::kEdgePort).value_or(24443));
    const int storedEdgeBandwidth = int(prefs.getInt(settings_key::kEdgeBandwidth).value_or(30));
    const int storedEdgeQuota = int(prefs.getInt(settings_key::kEdgeQuotaGb).value_or(500));
    const auto storedRules = prefs.getString(settings_key::kAppRules);
    const auto storedPool = prefs.getString(settings_key::kCachedNodesPool);

    // The cached pool, trimmed to what the health vault vouches for.
    if (storedPool && !storedPool->isEmpty())
        restoreCachedPool(*storedPool, storedExitMode);

    // The cached catalogue (else the built-in one) and the routing rules.
    RegionCatalogue catalogue = loadCachedRegions();
    RoutingRuleList rules = decodeRules(storedRules);

    // One state update; never skipped, the state outlives every screen.
    regionCatalogue = std::move(catalogue);
    if (storedRegions && !storedRegions->isEmpty())
        selectedRegions = *storedRegions;
    if (storedRoutingMode
        && (*storedRoutingMode == routing_mode::kSmart || *storedRoutingMode == routing_mode::kGlobal
            || *storedRoutingMode == routing_mode::kDirect))
        routingMode = *storedRoutingMode;
    appRules = std::move(rules);
    lanShare = storedLanShare;
    useTun = storedUseTun;
    exitMode = storedExitMode;
    localProxyPort = storedPort;
    edgeEnabled = storedEdgeEnabled;
    edgePort = storedEdgePort;
    edgeBandwidth = storedEdgeBandwidth;
    edgeQuotaGb = storedEdgeQuota;
    emit changed();

    // The identity load's end: the account, when it could be loaded.
    bool identityLoaded = true;
    try {
        co_await std::move(identityLoad);
    } catch (const std::exception &e) {
        identityLoaded = false;
        vlog("SETTINGS", QStringLiteral("identity not loaded; the settings are in effect without it: %1")
                             .arg(QString::fromUtf8(e.what()).left(160)));
    }
    if (alive.isStale())
        co_return;
    if (identityLoaded) {
        // Like the update of step 7, applied whether the screen shows or not.
        uidHash = m_services.identityUidHash();
        emit changed();
    }

    // An imported key names the account from then on: heartbeats and the
    // figures follow it at once, not at the next start.
    IdentityLoadStatus &loadStatus = m_services.identity->loadStatus();
    connect(&loadStatus, &IdentityLoadStatus::keySwitched, this, [this] {
        uidHash = m_services.identityUidHash();
        emit changed();
    });

    // Follow-ups, none awaited, each the state's own.
    const QString verifyRegion = selectedRegions.isEmpty() ? kDefaultRegionCode : selectedRegions.first();
    if (identityLoaded) {
        startOwned(verifyAndRefreshUid(verifyRegion), "IDENTITY");
    } else {
        // Verified once a retried load succeeds, whoever retried it.
        auto once = std::make_shared<QMetaObject::Connection>();
        *once = connect(&loadStatus, &IdentityLoadStatus::changed, this, [this, once, verifyRegion] {
            if (m_services.identity->loadStatus().failed())
                return;
            disconnect(*once);
            // The connection's heartbeats name the account by it: applied
            // whether the screen shows or not.
            uidHash = m_services.identityUidHash();
            emit changed();
            startOwned(verifyAndRefreshUid(verifyRegion), "IDENTITY");
        });
    }
    startOwned(refreshRegions(true), "REGIONS");
    startOwned(syncRoutingPresets(), "PRESETS");
    if (nodePool.empty())
        startOwned(m_failover->refreshNodePool(), "POOL");
}

QCoro::Task<> HomeState::verifyAndRefreshUid(QString region)
{
    const ScopeGuard alive = stateGuard();
    co_await m_services.verifyWithServer(std::move(region));
    if (alive.isStale())
        co_return;
    update([this] { uidHash = m_services.identityUidHash(); });
}

void HomeState::restoreCachedPool(const QString &poolText, const QString &storedExitMode)
{
    const auto doc = decodeObject(poolText);
    if (!doc) {
        vlog("CACHE", QStringLiteral("cached node pool unreadable; not restored"));
        return;
    }
    bool trimmed = false;
    for (const auto &[region, value] : doc->items()) {
        if (!value.is_array())
            continue;
        const QString regionCode = QString::fromStdString(region);
        NodeList candidates = m_services.healthCandidates(regionCode, storedExitMode, {});
        NodeList entry;
        if (!candidates.empty()) {
            for (auto &node : candidates) {
                if (int(entry.size()) == kRestoredNodesPerRegion)
                    break;
                entry.push_back(std::move(node));
            }
        } else {
            for (const auto &node : value) {
                if (int(entry.size()) == kRestoredNodesPerRegion)
                    break;
                if (!node.is_object()) {
                    // A damaged region ends the restore; what came before stays
                    // and nothing is written back.
                    vlog("CACHE", QStringLiteral("cached pool of %1 damaged; restore stopped").arg(regionCode));
                    return;
                }
                entry.push_back(node);
            }
        }
        if (int(value.size()) > kRestoredNodesPerRegion)
            trimmed = true;
        auto existing = std::find_if(nodePool.begin(), nodePool.end(), [&](const auto &e) { return e.first == region; });
        if (existing == nodePool.end())
            nodePool.emplace_back(region, std::move(entry));
        else
            existing->second = std::move(entry);
    }
    if (trimmed)
        storeNodePool();
}

void HomeState::storeNodePool()
{
    try {
        PreferenceStore::instance().setString(settings_key::kCachedNodesPool,
                                              QString::fromStdString(poolToJsonText(nodePool)));
    } catch (const std::exception &e) {
        vlog("CACHE", QStringLiteral("node pool not stored: %1").arg(QString::fromUtf8(e.what())));
    }
}

std::string HomeState::poolToJsonText(const NodePool &pool)
{
    Json doc = Json::object();
    for (const auto &[region, nodes] : pool) {
        Json list = Json::array();
        for (const auto &node : nodes)
            list.push_back(node);
        doc[region] = std::move(list);
    }
    return dumpJson(doc);
}

QCoro::Task<> HomeState::syncRoutingPresets()
{
    const ScopeGuard alive = stateGuard();
    try {
        const RoutingRuleList presets = co_await m_services.fetchRoutingPresets();
        if (alive.isStale() || presets.empty())
            co_return;
        QSet<QString> deleted;
        for (const QString &id : PreferenceStore::instance().getStringList(settings_key::kDeletedPresetIds).value_or(QStringList()))
            deleted.insert(id);

        RoutingRuleList merged = appRules;
        std::map<QString, RoutingRule> byId;
        for (const auto &rule : merged)
            byId[rule.id] = rule;
        bool changedAny = false;
        for (const auto &preset : presets) {
            if (deleted.contains(preset.id))
                continue;
            auto indexed = byId.find(preset.id);
            if (indexed == byId.end()) {
                merged.push_back(preset);
                byId[preset.id] = preset;
                changedAny = true;
            } else if (!indexed->second.userModified) {
                auto first = std::find_if(merged.begin(), merged.end(), [&](const RoutingRule &r) { return r.id == preset.id; });
                *first = preset;
                changedAny = true;
            }
        }
        if (!changedAny)
            co_return;
        PreferenceStore::instance().setString(settings_key::kAppRules,
                                              QString::fromStdString(routingRulesToJsonText(merged)));
        update([&] { appRules = merged; });
    } catch (const std::exception &e) {
        vlog("PRESETS", QStringLiteral("preset merge failed: %1").arg(QString::fromUtf8(e.what())));
    }
}

QCoro::Task<> HomeState::refreshRegions(bool silent)
{
    const ScopeGuard alive = stateGuard();
    if (!silent)
        update([this] { refreshingRegions = true; });
    QString failure;
    try {
        const RegionCatalogue catalogue = co_await m_services.fetchRegions();
        if (alive.isStale())
            co_return;
        if (!catalogue.empty())
            update([&] { regionCatalogue = catalogue; });
    } catch (const std::exception &e) {
        vlog("REGIONS", QStringLiteral("region refresh failed: %1").arg(QString::fromUtf8(e.what()).left(120)));
        failure = errorDisplayText(e);
    }
    if (alive.isStale() || silent)
        co_return;
    if (!failure.isEmpty() && isMounted() && m_hooks)
        m_hooks->showSnackBar(velto::tr("refresh_regions_fail", {{"err", failure}}), SnackKind::Failure);
    update([this] { refreshingRegions = false; });
}

void HomeState::dispose()
{
    if (m_lifecycleObserver)
        disconnect(m_lifecycleObserver);
    m_lifecycleObserver = {};
    healthTimer.reset();
    rotationTimer.reset();
    if (m_statusSubscription && m_services.engineCalls.unsubscribe)
        m_services.engineCalls.unsubscribe(m_statusSubscription);
    m_statusSubscription = 0;
    if (m_trafficSubscription)
        disconnect(m_trafficSubscription);
    m_trafficSubscription = {};
}

} // namespace velto
