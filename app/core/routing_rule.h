#pragma once

#include "app/core/json.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace velto {

// Where the traffic of one app, one set of domains or one set of IP ranges
// goes: "direct", "auto" or a country code. User rules and control-plane
// presets share this record. Immutable value; edits go through
// routingRuleCopyWith.
struct RoutingRule {
    QString id;
    QString ruleType = QStringLiteral("app");       // "app", "domain" or "ip"
    QString appName;
    QString packageName;
    QString processName;
    QStringList domains;
    QStringList ipCidrs;
    QString targetRegion = QStringLiteral("auto");  // "direct", "auto" or a country code
    bool enabled = true;
    bool isPreset = false;
    bool userModified = false;

    bool operator==(const RoutingRule &) const = default;
};

using RoutingRuleList = std::vector<RoutingRule>;

// Never fails: missing or mistyped values take their defaults; camel-case keys
// win over their snake-case twins.
RoutingRule routingRuleFromJson(const Json &map);
// The eleven camel-case keys in record order.
Json routingRuleToJson(const RoutingRule &rule);

struct RoutingRuleChanges {
    std::optional<QString> ruleType;
    std::optional<QString> appName;
    std::optional<QString> packageName;
    std::optional<QString> processName;
    std::optional<QStringList> domains;
    std::optional<QStringList> ipCidrs;
    std::optional<QString> targetRegion;
    std::optional<bool> enabled;
    std::optional<bool> isPreset;
};

// Same id; userModified is always the value given, never copied.
RoutingRule routingRuleCopyWith(const RoutingRule &rule, bool userModified, const RoutingRuleChanges &changes = {});

// A list stored under velto_app_rules, and back. Elements that are not
// objects are skipped on reading.
RoutingRuleList routingRulesFromJsonText(const std::string &text);
std::string routingRulesToJsonText(const RoutingRuleList &rules);

} // namespace velto
