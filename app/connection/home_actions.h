#pragma once

#include "app/core/region_catalogue.h"
#include "app/core/routing_rule.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <chrono>
#include <vector>

namespace velto {

class HomeState;

// What the home screen shows, derived from the state at every build.
// Busy covers connecting and stopping alike; verifying is busy too but has
// its own label.
enum class HomeDisplayState { Idle, Busy, Verifying, Connected };

// The first matching row of the exit-mode chip.
enum class ModeChipRow { Custom, Free, VipResidential, VipShared };

// The home screen's own operations and the figures it computes, apart from
// any widget so they can be tested alone: the display state and the texts
// built from the state, the speed test, the custom-pool summary and the three
// settings callbacks the settings page calls.
class HomeActions {
public:
    // Each of the speed test's two requests.
    static constexpr std::chrono::seconds kSpeedTestLimit{6};
    // The first 512 KiB of the speed-test file.
    static constexpr qint64 kSpeedTestBytes = 512 * 1024;
    // The measured download time is held between these bounds, so a reply
    // from a cache cannot claim an absurd speed.
    static constexpr double kMinSpeedSeconds = 0.05;
    static constexpr double kMaxSpeedSeconds = 60.0;

    explicit HomeActions(HomeState &state) : m_state(state) {}

    // ---- figures, computed at build time ----
    static HomeDisplayState displayState(const HomeState &state);
    static bool isBusy(HomeDisplayState display)
    {
        return display == HomeDisplayState::Busy || display == HomeDisplayState::Verifying;
    }
    // The connect button's label in the language in use.
    static QString connectLabel(HomeDisplayState display);
    // The label for the state: while the user's stop runs it says what a
    // press leads to, the stop alone or a connect after it.
    static QString connectLabel(const HomeState &state);
    static ModeChipRow modeChipRow(const HomeState &state);
    static QString modeChipText(const HomeState &state);
    // 0 unless connected; then the working nodes last verified for the code.
    static int availableNodeCount(const HomeState &state, const QString &countryCode);
    // Over every country of the catalogue (a code listed twice counts twice).
    static int countAllAvailableNodes(const HomeState &state);
    static QString routingSummaryLabel(HomeState &state);
    // The traffic box's two lines.
    static QString trafficSpeedLine(const HomeState &state);
    static QString trafficUsageLine(const HomeState &state);
    static QString speedTestButtonLabel(const HomeState &state);
    // One entry per selected region, in order; a code the catalogue lacks
    // gets a placeholder with the globe flag.
    static std::vector<CountryEntry> resolveSelectedCountries(const HomeState &state);
    // The custom pool is in use for display purposes: switched on with at
    // least one usable node.
    static bool customPoolActive(const HomeState &state);

    // "1.00 MB/s" or "100 KB/s" for a body of `bytes` read in `elapsedMs`.
    static QString formatSpeed(qint64 bytes, qint64 elapsedMs);
    // The label of a finished speed test: "⚡ 42ms", with " · ↓ " and the
    // speed when the download gave one.
    static QString speedTestResultLabel(qint64 latencyMs, const QString &speed);

    // ---- operations ----
    // Latency and throughput through the engine's local mixed port; a failed
    // latency request counts as a dead tunnel and starts a failover.
    QCoro::Task<> runSpeedTest();
    QCoro::Task<> refreshCustomPoolSummary();
    // The settings page's callbacks; a failed write ends them before the
    // state changes.
    QCoro::Task<> saveSelectedRegions(QStringList regions);
    QCoro::Task<> saveAppRules(RoutingRuleList rules);
    QCoro::Task<> saveRoutingMode(QString mode);
    // Before the settings page opens: never hand it an empty catalogue.
    void ensureRegionCatalogue();

private:
    HomeState &m_state;
};

} // namespace velto
