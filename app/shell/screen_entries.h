#pragma once

namespace velto {

// Connects the screens that open one another across folders: the payment
// dialog behind the home screen's VIP dialog, the account dialog behind the
// settings page's account card, and the subscriptions page behind the
// settings entry. Called once at start; safe to call again.
void installScreenEntries();

} // namespace velto
