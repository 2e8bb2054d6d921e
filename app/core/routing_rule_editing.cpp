/*
 * Keeps the page's routing rules in m_rules and carries out each edit by inserting, replacing,
 * erasing or appending elements of that list. Editor text goes through the two parsers into
 * ruleFromEditor, which refuses it or returns a complete rule, and saveRuleFromDialog then places
 * that rule. The row edits find their element by id through indexOf, so a caller may hold its own
 * copy of a rule. Saves and row changes mark the rule userModified, while merged presets are
 * appended exactly as received.
 */
#include "app/core/routing_rule_editing.h"

#include <QRegularExpression>
#include <QSet>

namespace velto {

const QStringList RoutingRuleEditing::kOfferedTargets = {
    QStringLiteral("US"), QStringLiteral("HK"), QStringLiteral("SG"), QStringLiteral("JP"),
    QStringLiteral("TW"), QStringLiteral("GB"), QStringLiteral("DE"), QStringLiteral("KR"),
};

namespace {

const QString kDirect = QStringLiteral("direct");
const QString kAuto = QStringLiteral("auto");

// Empty pieces are kept here: text that starts or ends with a separator gives an empty piece at
// that end, and an empty text gives one empty piece. Both parsers therefore have to drop them. A
// whole run counts as one separator, so " a, b" splits into "", "a" and "b".
QStringList splitPieces(const QString &text)
{
    static const QRegularExpression separators(QStringLiteral("[,\\n;\\s]+"));
    return text.split(separators);
}

} // namespace

RoutingRuleEditing::RoutingRuleEditing(RoutingRuleList rules, QStringList regions)
    : m_rules(std::move(rules))
    , m_regions(std::move(regions))
{
}

QStringList RoutingRuleEditing::parseDomains(const QString &text)
{
    QStringList domains;
    for (const QString &piece : splitPieces(text)) {
        QString domain = piece.trimmed().toLower();
        // Only one dot goes, so ".example.com" becomes "example.com". A lone "." is empty after
        // this step, which is why the emptiness check comes last.
        if (domain.startsWith(QLatin1Char('.')))
            domain.remove(0, 1);
        if (!domain.isEmpty())
            domains << domain;
    }
    return domains;
}

QStringList RoutingRuleEditing::parseIpCidrs(const QString &text)
{
    QStringList cidrs;
    for (const QString &piece : splitPieces(text)) {
        const QString cidr = piece.trimmed();
        if (!cidr.isEmpty())
            cidrs << cidr;
    }
    return cidrs;
}

QStringList RoutingRuleEditing::targetRegionOptions(const QString &current) const
{
    QStringList options;
    QSet<QString> seen;
    auto add = [&](const QString &code) {
        if (seen.contains(code))
            return;
        seen.insert(code);
        options << code;
    };
    for (const QString &code : m_regions)
        add(code);
    for (const QString &code : kOfferedTargets)
        add(code);
    const QString trimmed = current.trimmed();
    // "direct" and "auto" are not countries and must not appear among the codes. With regions
    // {"JP"} and current " fr " the result is JP, US, HK, SG, TW, GB, DE, KR, FR: the offered JP
    // is skipped and FR goes last.
    if (current != kDirect && current != kAuto && !trimmed.isEmpty())
        add(trimmed.toUpper());
    return options;
}

QString RoutingRuleEditing::initialEditorTarget(const std::optional<RoutingRule> &existing) const
{
    if (existing)
        return existing->targetRegion;
    if (!m_regions.isEmpty())
        return m_regions.first();
    return QStringLiteral("US");
}

std::optional<RoutingRule> RoutingRuleEditing::ruleFromEditor(const EditorInput &input,
                                                              const std::optional<RoutingRule> &existing,
                                                              qint64 nowMs)
{
    const QStringList domains = parseDomains(input.domainsText);
    const QStringList ipCidrs = parseIpCidrs(input.ipText);
    const QString package = input.packageName.trimmed();
    const QString process = input.processName.trimmed();

    if (input.ruleType == QLatin1String("app") && package.isEmpty() && process.isEmpty() && domains.isEmpty())
        return std::nullopt;
    if (input.ruleType == QLatin1String("domain") && domains.isEmpty())
        return std::nullopt;
    if (input.ruleType == QLatin1String("ip") && ipCidrs.isEmpty())
        return std::nullopt;

    // After the refusals above, a rule of the three known types has something to be named after:
    // an unnamed app rule takes its package, then its process, then its first domain. value(0)
    // gives an empty string on an empty list, which matters for a type outside the three, since
    // nothing refuses that.
    QString name = input.name.trimmed();
    if (name.isEmpty()) {
        if (input.ruleType == QLatin1String("ip"))
            name = ipCidrs.value(0);
        else if (input.ruleType == QLatin1String("domain"))
            name = domains.value(0);
        else if (!package.isEmpty())
            name = package;
        else if (!process.isEmpty())
            name = process;
        else
            name = domains.value(0);
    }

    if (existing) {
        // enabled and isPreset stay unset, so an edit in the dialog asks for no change to either.
        RoutingRuleChanges changes;
        changes.ruleType = input.ruleType;
        changes.appName = name;
        changes.packageName = package;
        changes.processName = process;
        changes.domains = domains;
        changes.ipCidrs = ipCidrs;
        changes.targetRegion = input.targetRegion;
        return routingRuleCopyWith(*existing, true, changes);
    }

    RoutingRule rule;
    // Later edits find the rule by this id, so nowMs has to differ between new rules. A nowMs of
    // 5000 gives "local_5000".
    rule.id = QStringLiteral("local_") + QString::number(nowMs);
    rule.ruleType = input.ruleType;
    rule.appName = name;
    rule.packageName = package;
    rule.processName = process;
    rule.domains = domains;
    rule.ipCidrs = ipCidrs;
    rule.targetRegion = input.targetRegion;
    rule.enabled = true;
    rule.isPreset = false;
    rule.userModified = true;
    return rule;
}

bool RoutingRuleEditing::saveRuleFromDialog(const EditorInput &input, const std::optional<RoutingRule> &existing,
                                            qint64 nowMs)
{
    std::optional<RoutingRule> rule = ruleFromEditor(input, existing, nowMs);
    if (!rule)
        return false;
    // Whether to insert or replace depends on existing, not on the list. If the edited rule was
    // deleted meanwhile, the save fails and does not bring it back.
    if (!existing) {
        m_rules.insert(m_rules.begin(), std::move(*rule));
        return true;
    }
    const int index = indexOf(existing->id);
    if (index < 0)
        return false;
    m_rules[size_t(index)] = std::move(*rule);
    return true;
}

bool RoutingRuleEditing::setRuleEnabled(const RoutingRule &rule, bool value)
{
    const int index = indexOf(rule.id);
    if (index < 0)
        return false;
    RoutingRuleChanges changes;
    changes.enabled = value;
    // The copy starts from the caller's rule, not from the stored element, so every field of the
    // row's copy reaches the list. Callers must pass an up-to-date rule.
    m_rules[size_t(index)] = routingRuleCopyWith(rule, true, changes);
    return true;
}

bool RoutingRuleEditing::setRuleTarget(const RoutingRule &rule, const QString &value)
{
    const int index = indexOf(rule.id);
    if (index < 0 || value.isEmpty())
        return false;
    RoutingRuleChanges changes;
    changes.targetRegion = value;
    m_rules[size_t(index)] = routingRuleCopyWith(rule, true, changes);
    return true;
}

bool RoutingRuleEditing::deleteRule(const RoutingRule &rule)
{
    const int index = indexOf(rule.id);
    if (index < 0)
        return false;
    // The position was found beforehand and rule is not read again, so rule may be a reference
    // into workingRules().
    m_rules.erase(m_rules.begin() + index);
    return true;
}

RoutingRuleEditing::MergeResult RoutingRuleEditing::mergeCloudPresets(const RoutingRuleList &presets)
{
    // Ids are collected once, so presets are checked against the list as it stood before the
    // merge. With a and b listed, presets b and c give received 2 and appended 1.
    QSet<QString> present;
    for (const RoutingRule &rule : m_rules)
        present.insert(rule.id);
    MergeResult result;
    result.received = int(presets.size());
    for (const RoutingRule &preset : presets) {
        if (present.contains(preset.id))
            continue;
        m_rules.push_back(preset);
        ++result.appended;
    }
    return result;
}

// Testing only for "app" puts each rule on exactly one tab: whatever is not an app rule, even an
// unknown type, belongs to the domain tab. tabCount must use the same test to agree with this
// list.
RoutingRuleList RoutingRuleEditing::tabRules(bool domainTab) const
{
    RoutingRuleList rules;
    for (const RoutingRule &rule : m_rules)
        if ((rule.ruleType == QLatin1String("app")) != domainTab)
            rules.push_back(rule);
    return rules;
}

int RoutingRuleEditing::tabCount(bool domainTab) const
{
    int count = 0;
    for (const RoutingRule &rule : m_rules)
        if ((rule.ruleType == QLatin1String("app")) != domainTab)
            ++count;
    return count;
}

QString RoutingRuleEditing::ruleSummary(const RoutingRule &rule)
{
    if (rule.ruleType == QLatin1String("ip"))
        return rule.ipCidrs.join(QStringLiteral(", "));
    if (rule.ruleType == QLatin1String("domain"))
        return rule.domains.join(QStringLiteral(", "));
    // An app rule shows its package and at most two domains: a.com, b.com and c.com read "a.com,
    // b.com…", while two domains get no ellipsis. The process name is not shown, so a rule with
    // nothing else has an empty summary.
    QStringList parts;
    if (!rule.packageName.isEmpty())
        parts << rule.packageName;
    if (!rule.domains.isEmpty()) {
        QString domains = rule.domains.mid(0, 2).join(QStringLiteral(", "));
        if (rule.domains.size() >= 3)
            domains += QStringLiteral("…");
        parts << domains;
    }
    return parts.join(QStringLiteral(" · "));
}

int RoutingRuleEditing::indexOf(const QString &id) const
{
    for (size_t i = 0; i < m_rules.size(); ++i)
        if (m_rules[i].id == id)
            return int(i);
    return -1;
}

} // namespace velto
