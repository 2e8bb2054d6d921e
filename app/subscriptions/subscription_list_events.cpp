#include "app/subscriptions/subscription_list_events.h"

namespace velto {

SubscriptionListEvents &SubscriptionListEvents::instance()
{
    // Never destroyed: pages still connected at exit must not outlive it.
    static auto *events = new SubscriptionListEvents;
    return *events;
}

} // namespace velto
