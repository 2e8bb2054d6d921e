#include "app/shell/screen_entries.h"

#include "app/home/payment_entry.h"
#include "app/platform/detached.h"
#include "app/ui/modal_dialog.h"
#include "app/screens/account_dialog.h"
#include "app/screens/account_entry.h"
#include "app/screens/payment_dialog.h"
#include "app/screens/settings_page.h"
#include "app/screens/subscriptions_page.h"
#include "app/ui/navigator.h"

#include <QWidget>

namespace velto {

namespace {

class PaymentDialogEntry : public PaymentEntry {
public:
    QCoro::Task<> openPaymentDialog(QWidget *context, QString region, std::function<void()> onChanged) override
    {
        return velto::openPaymentDialog(context, std::move(region), std::move(onChanged));
    }
};

class AccountDialogEntry : public AccountEntry {
public:
    QCoro::Task<> openAccountDialog(QWidget *context, QString regionCode, std::function<void()> onChanged) override
    {
        return velto::openAccountDialog(context, std::move(onChanged), std::move(regionCode));
    }
};

QCoro::Task<> openSubscriptionsFrom(QWidget *context)
{
    Navigator *nav = Navigator::of(context);
    if (!nav)
        co_return;
    co_await openSubscriptionsPage(*nav);
}

} // namespace

void installScreenEntries()
{
    static PaymentDialogEntry payments;
    static AccountDialogEntry account;
    PaymentEntry::install(&payments);
    AccountEntry::install(&account);
    SettingsPage::setSubscriptionsOpener([](QWidget *context) { runDetached(openSubscriptionsFrom(context), "PAGES"); });
}

} // namespace velto
