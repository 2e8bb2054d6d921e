#pragma once

#include "app/subscriptions/subscription_group.h"

#include <QMetaType>

// The detail page and the editor hand their group back through the
// navigator's QVariant result.
Q_DECLARE_METATYPE(velto::SubscriptionGroup)
