#pragma once

#include <QCoroTask>
#include <QString>

namespace velto {

class HomePage;
class ModalDialog;

// The dialog the connect flow shows when the paid pool cannot be used: for
// the residential exit (nothing switched; connect with the free pool or
// recharge) or after an "auto" user was moved to the free pool (continue or
// recharge). Its link opens the service's web site and leaves it open.
class VipDepletedDialog {
public:
    VipDepletedDialog() = delete;

    enum class Choice { UseFree = 1, Continue = 2, Recharge = 3 };

    static constexpr const char *kLink = "vipDepletedLink";
    static constexpr const char *kUseFreeButton = "vipDepletedUseFree";
    static constexpr const char *kContinueButton = "vipDepletedContinue";
    static constexpr const char *kRechargeButton = "vipDepletedRecharge";

    // The address of the service's public web site.
    static QString topUpUrl();

    // Shows the dialog and carries out its choice; completes when done.
    static QCoro::Task<> showVipDepletedDialog(HomePage &home, bool residential);
    // The dialog, built but not shown.
    static ModalDialog *build(HomePage &home, bool residential);
};

} // namespace velto
