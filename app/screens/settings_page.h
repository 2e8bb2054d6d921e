#pragma once

#include "app/control_plane/control_plane_api.h"
#include "app/control_plane/tap_counter.h"
#include "app/core/region_catalogue.h"
#include "app/core/routing_rule.h"
#include "app/ui/retranslatable.h"

#include <QCoroTask>
#include <QStringList>
#include <QWidget>
#include <functional>

class QLabel;
class QVBoxLayout;

namespace velto {

class AccountIdentity;
class ErrorReportState;
class TitleBar;

// What the home screen hands the settings page: copies of its settings and
// the three callbacks that store a change.
struct SettingsPageInputs {
    // What the page's feedback, presets and account calls go to.
    ControlPlaneApi controlPlane;
    // The account the card shows; required, and outlives the page.
    AccountIdentity *identity = nullptr;
    // The application's failure records, read by the problem report and the
    // diagnostics line (neither opens without them); they outlive the page.
    const ErrorReportState *errorReport = nullptr;
    RegionCatalogue regionCatalogue;
    QStringList selectedRegions;
    QString routingMode;
    RoutingRuleList appRules;
    int maxRegions = kMaxRegions;
    // Accepted and not shown by this page.
    bool lanShare = false;
    bool edgeEnabled = false;
    int edgePort = 0;
    int edgeBandwidth = 0;
    int edgeQuotaGb = 0;
    std::function<void(QString)> onRoutingModeChanged;
    std::function<void(RoutingRuleList)> onAppRulesChanged;
    std::function<void(QStringList)> onRegionsChanged;
};

// The settings page: the account card, language, routing mode, app routing,
// subscriptions, regions, the problem report and the about entry. It works
// on its own copies of the home screen's settings and hands each change back
// at once through a callback; it returns nothing when closed.
class SettingsPage : public QWidget, public Retranslatable {
    Q_OBJECT
public:
    static constexpr const char *kVersionBadge = "v1.1.142 (+149)";
    static constexpr const char *kAboutVersion = "v1.1.142 (Build 149)";
    // The region used for the account dialog when nothing is selected.
    static const QString kDefaultAccountRegion; // "HK"

    explicit SettingsPage(SettingsPageInputs inputs, QWidget *parent = nullptr);

    // The subscriptions page's opener (the subscriptions screens install it);
    // without one the entry opens nothing.
    using SubscriptionsOpener = std::function<void(QWidget *context)>;
    static void setSubscriptionsOpener(SubscriptionsOpener opener);

    const QStringList &workingRegions() const { return m_workingRegions; }
    const QString &workingMode() const { return m_workingMode; }
    const RoutingRuleList &workingRules() const { return m_workingRules; }
    const TapCounter &tapCounter() const { return m_taps; }

    // Redraws every entry from the state (language change, a sub-page's result).
    void rebuild();
    void retranslateUi() override { rebuild(); }

    // The operations the entries run.
    QCoro::Task<> openAccountCard();
    QCoro::Task<> showLanguageSheet();
    QCoro::Task<> showRoutingModeSheet();
    QCoro::Task<> openAppRouting();
    void openSubscriptions();
    QCoro::Task<> openRegionPicker();
    QCoro::Task<> openAboutDialog();
    void showFeedbackDialog();
    void onVersionBadgeTap();

    // The language entry's subtitle for a choice.
    static QString languageName(const QString &choice);

private:
    QWidget *buildBody();

    SettingsPageInputs m_inputs;
    QStringList m_workingRegions;
    QString m_workingMode;
    RoutingRuleList m_workingRules;
    TapCounter m_taps;

    TitleBar *m_header = nullptr;
    QVBoxLayout *m_layout = nullptr;
    QWidget *m_body = nullptr;
};

// Pushes the settings page over the window of `context` and completes when it
// has closed.
QCoro::Task<> openSettingsPage(QWidget *context, SettingsPageInputs inputs);

} // namespace velto
