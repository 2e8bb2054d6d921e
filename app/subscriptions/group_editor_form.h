#pragma once

#include "app/subscriptions/group_changes.h"
#include "app/subscriptions/subscription_fetcher.h"
#include "app/subscriptions/subscription_group.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

namespace velto {

// What the group editor's fields hold; the texts as typed, untrimmed.
struct GroupEditorForm {
    QString remark;
    QString url;
    QString userAgent;
    QString headersJson;
    QString aliasFilter;
    QString interval;
    bool enableUpdate = true;
    bool autoUpdate = false;
    bool allowInsecureHttp = false;
    QString frontProxyAlias;
    QString landingProxyAlias;

    bool operator==(const GroupEditorForm &) const = default;
};

// The form filled from a group, or with the defaults for a new one.
GroupEditorForm groupEditorFormFor(const std::optional<SubscriptionGroup> &existing);

// The interval field as minutes: a whole decimal number, 1440 when it is not
// one, raised to the 15-minute floor.
qint64 groupEditorIntervalMinutes(const QString &text);

// The remark when given, else the URL's host (empty when it has none), else
// "Subscription" when the URL does not parse.
QString groupEditorName(const QString &remark, const QString &url);

// The proxy alias choices: none first, the known tags, then the stored
// aliases that no node bears any longer, so a stored choice stays shown.
QStringList groupEditorAliasChoices(const QStringList &knownTags, const QString &frontProxyAlias,
                                    const QString &landingProxyAlias);

// The record the editor hands back for `form`, with the given nodes and
// update time; new groups get the id "sub_<nowMs>" and start switched on.
SubscriptionGroup groupFromEditorForm(const GroupEditorForm &form, const std::optional<SubscriptionGroup> &existing,
                                      GroupNodes nodes, qint64 updatedAtMs, qint64 nowMs);

// The save: with updating on, the URL is fetched first with the entered
// options and a fetch without nodes fails with the no-valid-nodes text;
// with updating off the existing nodes and update time are kept. Fails with
// VeltoError (the fetcher's refusals included). The URL must not be blank.
// Gives the changes to apply to the group as stored when the editor closes
// (the record's nodes are those the editor saw or fetched). The fetch goes
// through the engine's mixed port when something listens there.
QCoro::Task<GroupEditorChanges> saveGroupEditorForm(GroupEditorForm form, std::optional<SubscriptionGroup> existing,
                                                    int engineMixedPort, SubscriptionFetchLimits limits = {});

} // namespace velto
