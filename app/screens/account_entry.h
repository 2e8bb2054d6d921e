#pragma once

#include "app/control_plane/control_plane_api.h"

#include <QCoroTask>
#include <QString>
#include <functional>

class QWidget;

namespace velto {

class AccountIdentity;

// The way from the settings page's account card to the account dialog. The
// account screens install their implementation at start; until then the
// card opens nothing.
class AccountEntry {
public:
    virtual ~AccountEntry() = default;

    // Shows the account dialog for `regionCode` over the window of `context`
    // (a tap outside closes it); completes when it has closed. `onChanged`
    // runs whenever the account data changed. The identity is the account
    // shown.
    virtual QCoro::Task<> openAccountDialog(QWidget *context, AccountIdentity &identity, ControlPlaneApi controlPlane,
                                            QString regionCode, std::function<void()> onChanged) = 0;

    // The installed entry, or none. The caller keeps ownership.
    static AccountEntry *installed();
    static void install(AccountEntry *entry);
};

} // namespace velto
