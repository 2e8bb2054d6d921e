#pragma once

#include "app/control_plane/account_identity.h"
#include "app/platform/clock.h"
#include "app/platform/credential_store.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"
#include "support/test_locale.h"
#include "tools/dev_service/payments_api.h"

#include <gtest/gtest.h>

namespace velto::testing {

// The payment dialog's state against the local control-plane service: texts
// in English, credentials in memory, a device identity of its own and the clock
// held at kPaymentStartMs until the test moves it.
class PaymentServiceTest : public ::testing::Test {
protected:
    static constexpr qint64 kPaymentStartMs = 1'900'000'000'000;

    void SetUp() override
    {
        CredentialStore::useMemoryForTesting(true);
        Clock::setForTesting(kPaymentStartMs);
    }
    void TearDown() override
    {
        Clock::resetForTesting();
    }

    dev::PaymentsApiState &payments() { return fixture.service().extension<dev::PaymentsApiState>(); }

    TestLocale locale{QStringLiteral("en")};
    TempPreferences prefs;
    AccountIdentity identity;
    DevServiceFixture fixture;
};

} // namespace velto::testing
