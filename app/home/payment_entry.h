#pragma once

#include "app/control_plane/control_plane_api.h"

#include <QCoroTask>
#include <QString>
#include <functional>

class QWidget;

namespace velto {

class AccountIdentity;

// The way from the home screen to the payment dialog. The payment screens
// install their implementation at start; until then nothing opens.
class PaymentEntry {
public:
    virtual ~PaymentEntry() = default;

    // Shows the payment dialog on its purchase view over the window of
    // `context`, for `region`; completes when it has closed. `onChanged` runs
    // after a paid order or a redeemed code has updated the identity's
    // account.
    virtual QCoro::Task<> openPaymentDialog(QWidget *context, AccountIdentity &identity, ControlPlaneApi controlPlane,
                                            QString region, std::function<void()> onChanged) = 0;

    // The installed entry, or none. The caller keeps ownership.
    static PaymentEntry *installed();
    static void install(PaymentEntry *entry);
};

} // namespace velto
