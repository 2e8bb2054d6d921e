#pragma once

#include "app/core/routing_rule.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace velto {

// The working list of the app routing rules page and every edit made on it:
// the rule editor's parsing and save, the row controls, the cloud preset
// merge, the target codes offered and the texts each row shows. The page
// only draws this list and forwards taps here.
class RoutingRuleEditing {
public:
    // Target countries offered after the page's own regions, in this order.
    static const QStringList kOfferedTargets;

    // What the rule editor holds when its main button is pressed.
    struct EditorInput {
        QString ruleType;      // "app", "domain" or "ip"
        QString name;
        QString packageName;
        QString processName;
        QString domainsText;
        QString ipText;
        QString targetRegion;
    };

    // The counts a preset sync reports and what it changed.
    struct MergeResult {
        int received = 0;
        int appended = 0;
    };

    RoutingRuleEditing(RoutingRuleList rules, QStringList regions);

    const RoutingRuleList &workingRules() const { return m_rules; }
    const QStringList &regions() const { return m_regions; }

    // Domain suffixes: split at runs of commas, semicolons and white space,
    // lower-cased, one leading dot dropped, empty pieces dropped; order and
    // duplicates kept.
    static QStringList parseDomains(const QString &text);
    // Addresses and networks: split the same way and trimmed, nothing else
    // (neither checked nor changed in case).
    static QStringList parseIpCidrs(const QString &text);

    // The page's regions, then the offered countries not yet listed, then the
    // current target (trimmed, upper case) when it is a country not yet listed.
    QStringList targetRegionOptions(const QString &current) const;
    // The editor's first target: the existing rule's, else the first region, else "US".
    QString initialEditorTarget(const std::optional<RoutingRule> &existing) const;

    // The rule the editor would save, or nothing when the input is refused
    // (an app rule without package, process and domains; a domain rule
    // without domains; an IP rule without addresses).
    static std::optional<RoutingRule> ruleFromEditor(const EditorInput &input,
                                                     const std::optional<RoutingRule> &existing, qint64 nowMs);
    // Saves the editor's input: a new rule goes to the front; an edited one
    // replaces the first rule with its id. False when refused or, for an
    // edit, when its rule is no longer listed.
    bool saveRuleFromDialog(const EditorInput &input, const std::optional<RoutingRule> &existing, qint64 nowMs);

    // Row controls; each acts on the first rule with the row's id and does
    // nothing (false) when none is listed.
    bool setRuleEnabled(const RoutingRule &rule, bool value);
    bool setRuleTarget(const RoutingRule &rule, const QString &value);
    bool deleteRule(const RoutingRule &rule);

    // Appends, in the order received, every preset whose id is not listed
    // yet; existing rules stay as they are.
    MergeResult mergeCloudPresets(const RoutingRuleList &presets);

    // The rules of a tab, in list order: app rules, or the domain and IP rules.
    RoutingRuleList tabRules(bool domainTab) const;
    int tabCount(bool domainTab) const;

    // The one-line summary under a rule's name (may be empty).
    static QString ruleSummary(const RoutingRule &rule);

private:
    int indexOf(const QString &id) const;

    RoutingRuleList m_rules;
    QStringList m_regions;
};

} // namespace velto
