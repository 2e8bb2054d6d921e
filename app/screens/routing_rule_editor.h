#pragma once

#include "app/core/routing_rule.h"
#include "app/core/routing_rule_editing.h"
#include "app/ui/modal_dialog.h"

#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace velto {

class Chip;

// The rule editor: type chips, name, package and process (apps), domains
// (apps and domains), addresses (IP), and the target. Its main button hands
// the input to `onSave`, which answers whether it was taken; a refused input
// leaves the dialog open without a message.
class RoutingRuleEditor : public ModalDialog {
    Q_OBJECT
public:
    using SaveHandler = std::function<bool(const RoutingRuleEditing::EditorInput &)>;

    RoutingRuleEditor(QWidget *context, const RoutingRuleEditing &editing, std::optional<RoutingRule> existing,
                      QString editorType, SaveHandler onSave);

    const QString &editorType() const { return m_type; }
    const QString &editorTarget() const { return m_target; }
    RoutingRuleEditing::EditorInput input() const;
    void saveRuleFromDialog();

    // Target items: "direct", "auto", then the offered codes for `current`,
    // each with its label.
    static void fillTargets(QComboBox *box, const QStringList &codes, const QString &current, bool shortLabels);

private:
    void setType(const QString &type);
    void setTarget(const QString &target);
    void refreshTargets();

    // The page's regions, for the targets offered.
    RoutingRuleEditing m_options;
    std::optional<RoutingRule> m_existing;
    QString m_type;
    QString m_target;
    SaveHandler m_onSave;

    QList<Chip *> m_typeChips;
    QLineEdit *m_name = nullptr;
    QWidget *m_appFields = nullptr;
    QLineEdit *m_package = nullptr;
    QLineEdit *m_process = nullptr;
    QWidget *m_domainBlock = nullptr;
    QLabel *m_domainLabel = nullptr;
    QPlainTextEdit *m_domains = nullptr;
    QWidget *m_ipBlock = nullptr;
    QPlainTextEdit *m_ips = nullptr;
    QComboBox *m_targetBox = nullptr;
};

} // namespace velto
