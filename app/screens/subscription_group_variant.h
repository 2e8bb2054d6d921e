#pragma once

#include "app/subscriptions/group_changes.h"
#include "app/subscriptions/subscription_group.h"

#include <QMetaType>

// The detail page and the editor hand their changes back through the
// navigator's QVariant result.
Q_DECLARE_METATYPE(velto::SubscriptionGroup)
Q_DECLARE_METATYPE(velto::GroupDetailChanges)
Q_DECLARE_METATYPE(velto::GroupEditorChanges)
