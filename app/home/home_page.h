#pragma once

#include "app/connection/home_actions.h"
#include "app/connection/home_state_services.h"
#include "app/control_plane/version_check.h"
#include "app/platform/task_scope.h"
#include "app/ui/retranslatable.h"

#include <QWidget>
#include <memory>

class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace velto {

class Chip;
class ConnectButton;
class HomeState;
class InlineSpinner;

// The window's root screen on the dark surface: the title bar (refresh,
// settings), the exit-mode chip, the connect button, the status line, the
// figures of a verified connection with the speed test, and the routing
// summary. It shows the HomeState and rebuilds on every change; every action
// is an operation of the state or of HomeActions. It is also what the
// connection logic asks for snack bars and dialogs.
class HomePage : public QWidget, public HomeScreenHooks, public Retranslatable {
    Q_OBJECT
public:
    // Object names, for tests and for drivers of the running application.
    static constexpr const char *kRefreshButton = "homeRefreshButton";
    static constexpr const char *kSettingsButton = "homeSettingsButton";
    static constexpr const char *kModeChip = "homeModeChip";
    static constexpr const char *kConnectButton = "homeConnectButton";
    static constexpr const char *kStatusLine = "homeStatusLine";
    static constexpr const char *kConnectedSection = "homeConnectedSection";
    static constexpr const char *kActiveExit = "homeActiveExit";
    static constexpr const char *kTrafficSpeed = "homeTrafficSpeed";
    static constexpr const char *kTrafficUsage = "homeTrafficUsage";
    static constexpr const char *kSpeedTestButton = "homeSpeedTestButton";
    static constexpr const char *kRoutingSummary = "homeRoutingSummary";

    // Lines the active exit may take before it is cut.
    static constexpr int kActiveExitLines = 2;
    // Lines the status line has, whatever its text (a longer one ends in an
    // ellipsis), so the connect button above it never moves.
    static constexpr int kStatusLines = 2;
    // Lines of the live figures: the speeds take one, the usage line two
    // (it wraps in the smallest window in some languages).
    static constexpr int kSpeedLines = 1;
    static constexpr int kUsageLines = 2;

    // The state outlives the screen; the screen links itself to it (mounted
    // guard, hooks) and unlinks when destroyed.
    explicit HomePage(HomeState &state, QWidget *parent = nullptr);
    ~HomePage() override;

    HomeState &state() { return m_state; }
    HomeActions &actions() { return m_actions; }

    // Reads the state into every control.
    void rebuild();
    void retranslateUi() override { rebuild(); }

    // ---- HomeScreenHooks ----
    void showSnackBar(const QString &text, SnackKind kind) override;
    QCoro::Task<> showVipDepletedDialog(bool residential) override;
    void runUpdateCheck() override;

    // ---- controls ----
    ConnectButton *connectButton() const { return m_connect; }
    Chip *modeChip() const { return m_modeChip; }
    QToolButton *refreshButton() const { return m_refresh; }
    QToolButton *settingsButton() const { return m_settings; }
    QLabel *statusLine() const { return m_status; }
    QWidget *connectedSection() const { return m_connectedSection; }
    QLabel *activeExit() const { return m_activeExit; }
    QLabel *trafficSpeed() const { return m_trafficSpeed; }
    QLabel *trafficUsage() const { return m_trafficUsage; }
    QPushButton *speedTestButton() const { return m_speedTest; }
    QPushButton *routingSummary() const { return m_summary; }
    InlineSpinner *refreshSpinner() const { return m_refreshSpinner; }
    InlineSpinner *speedTestSpinner() const { return m_speedSpinner; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void buildUi();
    void fitActiveExit();
    void fitSectionArea();
    void reserveFixedRooms();
    void syncStatusToolTip();
    void showSpeedTestIcon();

    HomeState &m_state;
    // Stale once the state is gone (the root of the interface may go first).
    ScopeGuard m_stateAlive;
    // The update check, asked once for the page (the one of the run); it
    // outlives the prompt's task.
    VersionCheck m_versionCheck;
    // The page's own work: the settings page, the mode sheet, the update
    // prompt.
    TaskScope m_tasks;
    HomeActions m_actions;

    QLabel *m_title = nullptr;
    QToolButton *m_refresh = nullptr;
    QToolButton *m_settings = nullptr;
    InlineSpinner *m_refreshSpinner = nullptr;
    Chip *m_modeChip = nullptr;
    QWidget *m_modeChipArea = nullptr;
    ConnectButton *m_connect = nullptr;
    QLabel *m_status = nullptr;
    QStackedWidget *m_sectionStack = nullptr;
    QWidget *m_connectedSection = nullptr;
    QLabel *m_activeExit = nullptr;
    QString m_activeExitText;
    QWidget *m_trafficBox = nullptr;
    QLabel *m_trafficSpeed = nullptr;
    QLabel *m_trafficUsage = nullptr;
    QPushButton *m_speedTest = nullptr;
    InlineSpinner *m_speedSpinner = nullptr;
    QPushButton *m_summary = nullptr;
    bool m_shownOnce = false;
};

} // namespace velto
