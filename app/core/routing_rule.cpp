/*
 * Converts routing rules between JSON and their in-memory form, and applies partial edits to them.
 * Reading is lenient: several members are accepted under two spellings, values of the wrong kind
 * become text or a default, and list items that are not objects are skipped. Writing uses one
 * spelling, so a rule read with the alternative names is saved under the first ones. The list
 * functions wrap the single-rule ones with parsing and dumping.
 */
#include "app/core/routing_rule.h"

#include "app/core/node_record.h"

namespace velto {

namespace {

const Json *valueAt(const Json &map, const char *key)
{
    auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return nullptr;
    return &*it;
}

// The second key is consulted only when the first is absent or null; an empty text under the first
// key counts as present and wins. Other kinds are turned into text, so an id of 7 becomes "7".
QString textAt(const Json &map, const char *key, const char *second, const QString &fallback)
{
    const Json *v = valueAt(map, key);
    if (!v && second)
        v = valueAt(map, second);
    return v ? qstr(jsonTextForm(*v)) : fallback;
}

// Items are trimmed and blank ones dropped: [" a.com ", "", 5] gives "a.com" and "5".
QStringList textListOf(const Json &list)
{
    QStringList out;
    for (const auto &item : list) {
        const QString text = qstr(jsonTextForm(item)).trimmed();
        if (!text.isEmpty())
            out << text;
    }
    return out;
}

Json jsonList(const QStringList &list)
{
    Json out = Json::array();
    for (const auto &s : list)
        out.push_back(sstr(s));
    return out;
}

} // namespace

RoutingRule routingRuleFromJson(const Json &map)
{
    RoutingRule rule;
    // Anything but an object yields a default-constructed rule instead of an error.
    if (!map.is_object())
        return rule;
    rule.id = textAt(map, "id", nullptr, QString());
    rule.ruleType = textAt(map, "ruleType", "rule_type", QStringLiteral("app"));
    rule.appName = textAt(map, "appName", "name", QString());
    rule.packageName = textAt(map, "packageName", "package_name", QString());
    rule.processName = textAt(map, "processName", "process_name", QString());
    if (const Json *d = valueAt(map, "domains"); d && d->is_array())
        rule.domains = textListOf(*d);
    // The fallback key applies if ipCidrs is missing or not a list. An empty ipCidrs list still
    // wins over a filled ip_cidrs.
    if (const Json *c = valueAt(map, "ipCidrs"); c && c->is_array())
        rule.ipCidrs = textListOf(*c);
    else if (const Json *s = valueAt(map, "ip_cidrs"); s && s->is_array())
        rule.ipCidrs = textListOf(*s);
    rule.targetRegion = textAt(map, "targetRegion", "target_region", QStringLiteral("auto"));
    const Json *enabled = valueAt(map, "enabled");
    // An absent or null value means enabled, but a present one must be the boolean true: the text
    // "true" gives false. This is stricter than nodeFlagNotFalse, which takes only the boolean
    // false as off.
    rule.enabled = !enabled || (enabled->is_boolean() && enabled->get<bool>());
    const Json *preset = valueAt(map, "isPreset");
    rule.isPreset = preset && preset->is_boolean() && preset->get<bool>();
    const Json *modified = valueAt(map, "userModified");
    rule.userModified = modified && modified->is_boolean() && modified->get<bool>();
    return rule;
}

Json routingRuleToJson(const RoutingRule &rule)
{
    Json out = Json::object();
    out["id"] = sstr(rule.id);
    out["ruleType"] = sstr(rule.ruleType);
    out["appName"] = sstr(rule.appName);
    out["packageName"] = sstr(rule.packageName);
    out["processName"] = sstr(rule.processName);
    out["domains"] = jsonList(rule.domains);
    out["ipCidrs"] = jsonList(rule.ipCidrs);
    out["targetRegion"] = sstr(rule.targetRegion);
    out["enabled"] = rule.enabled;
    out["isPreset"] = rule.isPreset;
    out["userModified"] = rule.userModified;
    return out;
}

// A change that is not set leaves the field alone, while one set to an empty text or list clears
// it.
RoutingRule routingRuleCopyWith(const RoutingRule &rule, bool userModified, const RoutingRuleChanges &c)
{
    RoutingRule out = rule;
    if (c.ruleType) out.ruleType = *c.ruleType;
    if (c.appName) out.appName = *c.appName;
    if (c.packageName) out.packageName = *c.packageName;
    if (c.processName) out.processName = *c.processName;
    if (c.domains) out.domains = *c.domains;
    if (c.ipCidrs) out.ipCidrs = *c.ipCidrs;
    if (c.targetRegion) out.targetRegion = *c.targetRegion;
    if (c.enabled) out.enabled = *c.enabled;
    if (c.isPreset) out.isPreset = *c.isPreset;
    // Assigned on every copy, even with no other change, so the caller decides the mark each time.
    out.userModified = userModified;
    return out;
}

RoutingRuleList routingRulesFromJsonText(const std::string &text)
{
    RoutingRuleList out;
    const Json doc = parseJsonLenientNoThrow(text);
    // Malformed text and documents that are not lists both end as an empty list, so the caller
    // cannot tell them from a stored "[]".
    if (!doc.is_array())
        return out;
    // Skipping non-objects here keeps them from turning into default rules: [{"id":"a"}, 5] gives
    // one rule.
    for (const auto &item : doc)
        if (item.is_object())
            out.push_back(routingRuleFromJson(item));
    return out;
}

std::string routingRulesToJsonText(const RoutingRuleList &rules)
{
    // Starting from an explicit array makes an empty rule list dump as an array rather than null,
    // which the reader's is_array test needs.
    Json list = Json::array();
    for (const auto &r : rules)
        list.push_back(routingRuleToJson(r));
    return dumpJson(list);
}

} // namespace velto
