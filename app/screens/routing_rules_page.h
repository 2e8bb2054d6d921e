#pragma once

#include "app/control_plane/control_plane_api.h"
#include "app/core/routing_rule.h"
#include "app/core/routing_rule_editing.h"
#include "app/ui/navigable_page.h"
#include "app/ui/retranslatable.h"

#include <QCoroTask>
#include <QMetaType>
#include <QWidget>
#include <optional>

class QPushButton;
class QTabWidget;
class QToolButton;

namespace velto {

class InlineSpinner;
class TitleBar;

// The app routing rules page: app rules on one tab, domain and IP rules on
// the other, each row with its switch, target and delete; the rule editor;
// the cloud preset sync. It edits a working copy and hands it back when it
// is closed by its back arrow or its Save button.
class RoutingRulesPage : public QWidget, public NavigablePage, public Retranslatable {
    Q_OBJECT
public:
    // Cloud presets come from the control plane it is handed.
    RoutingRulesPage(ControlPlaneApi controlPlane, RoutingRuleList rules, QStringList regions,
                     QWidget *parent = nullptr);

    const RoutingRuleList &workingRules() const { return m_editing.workingRules(); }
    RoutingRuleEditing &editing() { return m_editing; }
    bool isSyncing() const { return m_syncing; }
    int activeTab() const;

    void rebuild();
    void retranslateUi() override { rebuild(); }
    bool handleBack() override;

    // Pops the page with the working list.
    void closeRoutingPage();
    // Opens the editor for `existing`, or for a new rule of `presetType`
    // (else of the active tab's type).
    void openRuleEditor(const std::optional<RoutingRule> &existing, const QString &presetType = {});
    QCoro::Task<> syncCloudPresets();

    void setRuleEnabled(const RoutingRule &rule, bool value);
    void setRuleTarget(const RoutingRule &rule, const QString &value);
    void deleteRule(const RoutingRule &rule);

private:
    QWidget *buildRuleList(const RoutingRuleList &tabRules, bool domainTab);
    QWidget *buildRuleRow(const RoutingRule &rule);
    void setSyncing(bool syncing);

    ControlPlaneApi m_controlPlane;
    RoutingRuleEditing m_editing;
    bool m_syncing = false;
    TitleBar *m_header = nullptr;
    QToolButton *m_sync = nullptr;
    QToolButton *m_add = nullptr;
    QPushButton *m_save = nullptr;
    InlineSpinner *m_syncSpinner = nullptr;
    QTabWidget *m_tabs = nullptr;
};

} // namespace velto

Q_DECLARE_METATYPE(velto::RoutingRuleList)
