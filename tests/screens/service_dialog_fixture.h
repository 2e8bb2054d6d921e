#pragma once

// The account and payment dialogs against the local control-plane service:
// a window like the application's with the identity loaded, the service,
// and the dialog under test, closed and its verifications ended at the end.

#include "app/ui/modal_dialog.h"
#include "screens/screen_test_fixture.h"
#include "tools/dev_service/payments_api.h"

#include <QPointer>

namespace velto::testing {

// The service's answers come quickly; this only bounds a broken test.
inline constexpr auto kServiceWait = std::chrono::seconds(10);

class ServiceDialogTest : public ScreenTest {
protected:
    void TearDown() override
    {
        if (dialog)
            dialog->finish();
        waitUntil([this] { return pendingVerifies() == 0 && ModalOverlay::topmost(window.get()) == nullptr; },
                  kServiceWait);
        ScreenTest::TearDown();
    }

    // Verifications started and not yet answered.
    int pendingVerifies()
    {
        return int(fixture.service().requests(QStringLiteral("/api/v1/account/challenge")).size()
                   - fixture.service().requests(QStringLiteral("/api/v1/account/verify")).size());
    }
    dev::PaymentsApiState &payments() { return fixture.service().extension<dev::PaymentsApiState>(); }
    bool waitForSnack(const QString &text) { return ScreenTest::waitForSnack(text, kServiceWait); }

    DevServiceFixture fixture;
    QPointer<ModalDialog> dialog;
    int changes = 0;
};

} // namespace velto::testing
