#pragma once

namespace velto {

class EngineService;
class SubscriptionStore;

// Connects the screens that open one another across folders: the payment
// dialog behind the home screen's VIP dialog, the account dialog behind the
// settings page's account card, the settings and subscriptions pages behind
// the home screen, and the subscriptions page behind the settings entry.
// The subscriptions page works with `engine` and `subscriptions` (while they
// live). Called once at start; safe to call again.
void installScreenEntries(EngineService &engine, SubscriptionStore &subscriptions);

// Only the home screen's ways to the settings and subscriptions pages: the
// root of the interface installs them itself, as a home screen without them
// would have a settings button that opens nothing.
void installHomeRoutes(EngineService &engine, SubscriptionStore &subscriptions);

} // namespace velto
