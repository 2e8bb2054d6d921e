/*
 * Turns a stored group into editable text fields and turns the edited fields back into a group
 * record, fetching its nodes when updating is on. A save builds the record first, takes the fetch
 * options from that record, and then lays the fetched nodes and their time over it. The stored
 * list is not touched here: the result is a set of changes to be applied to the list later.
 */
#include "app/subscriptions/group_editor_form.h"

#include "app/core/text_table.h"
#include "app/platform/clock.h"
#include "app/platform/velto_error.h"
#include "app/subscriptions/subscription_fetcher.h"

#include <QUrl>

#include <algorithm>

namespace velto {

GroupEditorForm groupEditorFormFor(const std::optional<SubscriptionGroup> &existing)
{
    GroupEditorForm form;
    if (!existing) {
        form.interval = QString::number(kDefaultAutoUpdateIntervalMin);
        return form;
    }
    form.remark = existing->name;
    form.url = existing->url;
    form.userAgent = existing->userAgent;
    form.headersJson = existing->customHeadersJson;
    form.aliasFilter = existing->aliasRegexFilter;
    form.interval = QString::number(existing->autoUpdateIntervalMin);
    form.enableUpdate = existing->enableUpdate;
    form.autoUpdate = existing->autoUpdate;
    form.allowInsecureHttp = existing->allowInsecureHttp;
    form.frontProxyAlias = existing->frontProxyAlias;
    form.landingProxyAlias = existing->landingProxyAlias;
    return form;
}

qint64 groupEditorIntervalMinutes(const QString &text)
{
    bool ok = false;
    // "1.5" or a number past 64 bits clears ok and gives the default, while "5" and "-3" parse and
    // are raised to the floor.
    const qint64 minutes = text.trimmed().toLongLong(&ok, 10);
    if (!ok)
        return kDefaultAutoUpdateIntervalMin;
    return std::max(minutes, kMinAutoUpdateIntervalMin);
}

QString groupEditorName(const QString &remark, const QString &url)
{
    const QString name = remark.trimmed();
    if (!name.isEmpty())
        return name;
    // A text without a scheme, such as "host/list", still parses as a relative path, so it counts
    // as valid and gives an empty name.
    const QUrl parsed(url.trimmed(), QUrl::TolerantMode);
    if (!parsed.isValid())
        return QStringLiteral("Subscription");
    return parsed.host();
}

QStringList groupEditorAliasChoices(const QStringList &knownTags, const QString &frontProxyAlias,
                                    const QString &landingProxyAlias)
{
    QStringList choices{QString()};
    choices += knownTags;
    // Each alias is checked against the growing list, so one unknown alias used for both roles is
    // added once.
    for (const QString &alias : {frontProxyAlias, landingProxyAlias}) {
        if (!alias.isEmpty() && !choices.contains(alias))
            choices.push_back(alias);
    }
    return choices;
}

SubscriptionGroup groupFromEditorForm(const GroupEditorForm &form, const std::optional<SubscriptionGroup> &existing,
                                      GroupNodes nodes, qint64 updatedAtMs, qint64 nowMs)
{
    SubscriptionGroup group;
    // The id of an existing group must survive the edit, because the changes are matched to the
    // stored group by it.
    group.id = existing ? existing->id : QStringLiteral("sub_") + QString::number(nowMs);
    group.name = groupEditorName(form.remark, form.url);
    group.url = form.url.trimmed();
    group.enabled = existing ? existing->enabled : true;
    group.updatedAtMs = updatedAtMs;
    group.nodes = std::move(nodes);
    group.userAgent = form.userAgent.trimmed();
    group.customHeadersJson = form.headersJson.trimmed();
    group.aliasRegexFilter = form.aliasFilter.trimmed();
    group.enableUpdate = form.enableUpdate;
    group.autoUpdate = form.autoUpdate;
    group.autoUpdateIntervalMin = groupEditorIntervalMinutes(form.interval);
    group.allowInsecureHttp = form.allowInsecureHttp;
    group.frontProxyAlias = form.frontProxyAlias;
    group.landingProxyAlias = form.landingProxyAlias;
    return group;
}

// The form and the group are taken by value so that they live in the coroutine while the fetch is
// suspended.
QCoro::Task<GroupEditorChanges> saveGroupEditorForm(GroupEditorForm form, std::optional<SubscriptionGroup> existing,
                                                    int engineMixedPort, SubscriptionFetchLimits limits)
{
    const QString url = form.url.trimmed();
    if (url.isEmpty())
        throw VeltoError(velto::tr("sub_url_required"));
    GroupEditorChanges changes;
    changes.isNew = !existing.has_value();
    GroupNodes nodes = existing ? existing->nodes : GroupNodes{};
    const qint64 updatedAt = existing ? existing->updatedAtMs : Clock::nowMs();
    changes.fields = groupFromEditorForm(form, existing, nodes, updatedAt, Clock::nowMs());
    if (form.enableUpdate) {
        // Taken from the record, not the form: the merge later compares these options with the
        // stored group's, and untrimmed texts would differ and get the nodes dropped.
        const FetchOptions options = fetchOptionsOf(changes.fields);
        NodeList fetched = co_await fetchSubscriptionWith(options, engineMixedPort, limits);
        if (fetched.empty())
            throw VeltoError(velto::tr("sub_no_valid_nodes"));
        // Read after the fetch, so the time is that of arrival, and the record and the fetched set
        // carry the same value.
        const qint64 fetchedAt = Clock::nowMs();
        changes.fetched = FetchedGroupNodes{changes.fields.id, options, fetched, fetchedAt};
        changes.fields.nodes = std::move(fetched);
        changes.fields.updatedAtMs = fetchedAt;
    }
    co_return changes;
}

} // namespace velto
