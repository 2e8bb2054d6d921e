/*
 * Shows a dialog with two choices and carries out the one picked. The residential flag selects the
 * texts, the icon and the first button, which answers UseFree when the flag is set and Continue
 * otherwise; the second button answers Recharge. Each finishes the dialog with its choice as an
 * int in a QVariant, and showVipDepletedDialog awaits that result and switches on it. The page may
 * go away during a wait, so guards are tested before the work goes on.
 */
#include "app/home/vip_depleted_dialog.h"

#include "app/connection/connect_flow.h"
#include "app/connection/exit_modes.h"
#include "app/connection/home_actions.h"
#include "app/connection/home_state.h"
#include "app/core/text_table.h"
#include "app/home/home_page.h"
#include "app/home/payment_entry.h"
#include "app/platform/deployment.h"
#include "app/platform/detached.h"
#include "app/platform/external_url.h"
#include "app/platform/log.h"
#include "app/ui/fit_label.h"
#include "app/ui/live_text.h"
#include "app/ui/icon_font.h"
#include "app/ui/modal_dialog.h"
#include "app/ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace velto {

QString VipDepletedDialog::topUpUrl()
{
    return QStringLiteral("https://") + QString::fromStdString(deployment().productDomain);
}

ModalDialog *VipDepletedDialog::build(HomePage &home, bool residential)
{
    auto *dialog = new ModalDialog(&home);
    // Stays empty until the language callback below sets it, as does the link label.
    QLabel *body = dialog->addParagraph(QString());

    // The link box: the whole box is the button.
    const QString url = topUpUrl();
    auto *link = new QPushButton(dialog);
    link->setObjectName(QString::fromLatin1(kLink));
    link->setCursor(Qt::PointingHandCursor);
    link->setToolTip(url);
    const QColor blue = Theme::colour(ThemeColour::Blue, Surface::Light);
    // The first arg() call fills %1 to %3, with the name going into both rules; the next two fill
    // %4, the radius, and %5, the stronger tint under the pointer.
    link->setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: %4px; }"
                                       "#%1:hover { background: %5; }")
                            .arg(QString::fromLatin1(kLink), Theme::cssColour(Theme::tint(blue)),
                                 Theme::cssColour(Theme::withAlpha(blue, 0.35)))
                            .arg(Theme::kButtonRadius)
                            .arg(Theme::cssColour(Theme::withAlpha(blue, 0.2))));
    auto *linkRow = new QHBoxLayout(link);
    linkRow->setContentsMargins(Theme::kPad - 4, Theme::kPadSmall + 2, Theme::kPad - 4, Theme::kPadSmall + 2);
    linkRow->setSpacing(Theme::kPadSmall);
    auto *linkLabel = new FitLabel(link);
    // Inside a button: drawn in its own window-text ink, not the button's.
    linkLabel->setForegroundRole(QPalette::WindowText);
    linkLabel->setFont(Theme::font(TextRole::Body));
    // Mouse events pass through the label, and likewise the icon, so pointing at or clicking
    // either one acts on the button beneath.
    linkLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    QPalette pal = linkLabel->palette();
    pal.setColor(QPalette::WindowText, blue);
    linkLabel->setPalette(pal);
    auto *linkIcon = new QLabel(link);
    linkIcon->setPixmap(iconPixmap(QStringLiteral("open_in_new"), Theme::kSmallIconPx, blue, dialog->devicePixelRatioF()));
    linkIcon->setAttribute(Qt::WA_TransparentForMouseEvents);
    linkRow->addWidget(linkLabel, 1);
    linkRow->addWidget(linkIcon, 0, Qt::AlignVCenter);
    // The label wraps, so the button's height follows its text.
    link->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    link->setMinimumHeight(linkRow->sizeHint().height());
    dialog->bodyLayout()->addWidget(link);
    // Opens the address without finishing the dialog, so one of the two choices can still be
    // picked afterwards.
    QObject::connect(link, &QPushButton::clicked, dialog, [url] { runDetached(openExternalUrl(url), "OPEN_URL"); });

    // The callback below sets this text again from the same flag; keep the keys in both places
    // alike.
    QPushButton *first = dialog->addAction(velto::tr(residential ? "vip_depleted_btn_use_free" : "vip_depleted_btn_ok"));
    first->setObjectName(QString::fromLatin1(residential ? kUseFreeButton : kContinueButton));
    QPushButton *recharge = dialog->addAction(velto::tr("vip_depleted_btn_recharge"), ModalDialog::ActionStyle::Filled);
    recharge->setObjectName(QString::fromLatin1(kRechargeButton));

    followLanguage(dialog, [dialog, residential, body, link, linkLabel, url, first, recharge] {
        const QColor amber = Theme::colour(ThemeColour::Amber, Surface::Light);
        if (residential)
            dialog->setTitle(velto::tr("vip_depleted_res_title"), QStringLiteral("shield"), amber);
        else
            dialog->setTitle(velto::tr("vip_depleted_auto_title"), QStringLiteral("workspace_premium"), amber);
        body->setText(velto::tr(residential ? "vip_depleted_res_body" : "vip_depleted_auto_body"));
        const QString linkText = velto::tr("vip_depleted_btn_web") + QStringLiteral(": ") + url;
        linkLabel->setText(linkText);
        link->setAccessibleName(linkText);
        const QString firstText = velto::tr(residential ? "vip_depleted_btn_use_free" : "vip_depleted_btn_ok");
        first->setText(firstText);
        first->setAccessibleName(firstText);
        recharge->setText(velto::tr("vip_depleted_btn_recharge"));
        recharge->setAccessibleName(velto::tr("vip_depleted_btn_recharge"));
    });

    QPointer<ModalDialog> guard(dialog);
    // Must agree with the first button's label: residential offers the free pool, otherwise it
    // just continues. The enum travels as an int and is cast back in showVipDepletedDialog.
    const Choice firstChoice = residential ? Choice::UseFree : Choice::Continue;
    QObject::connect(first, &QPushButton::clicked, dialog, [guard, firstChoice] {
        if (guard)
            guard->finish(QVariant(int(firstChoice)));
    });
    QObject::connect(recharge, &QPushButton::clicked, dialog, [guard] {
        if (guard)
            guard->finish(QVariant(int(Choice::Recharge)));
    });
    return dialog;
}

QCoro::Task<> VipDepletedDialog::showVipDepletedDialog(HomePage &home, bool residential)
{
    QPointer<HomePage> guard(&home);
    if (!home.state().isMounted())
        co_return;
    // Read before the dialog opens, so a recharge uses the first region selected at that moment,
    // or HK when none is.
    const QString region = home.state().selectedRegions.isEmpty() ? QStringLiteral("HK")
                                                                   : home.state().selectedRegions.first();
    ModalDialog *dialog = build(home, residential);
    dialog->open();
    const std::optional<QVariant> picked = co_await dialog->result();
    // With no choice picked, or the page gone, nothing is changed.
    if (!guard || !picked)
        co_return;

    switch (Choice(picked->toInt())) {
    case Choice::Continue:
        co_return;
    case Choice::UseFree: {
        HomeState &state = home.state();
        // Taken before the first wait, so that a state gone stale while the mode was being set
        // stops the steps after it.
        const ScopeGuard alive = state.stateGuard();
        co_await state.exitModes().setExitMode(exit_mode::kFreeOnly);
        if (!guard || alive.isStale())
            co_return;
        co_await home.actions().refreshCustomPoolSummary();
        // The connection is toggled only after the free mode is set and the summary refreshed. The
        // page guard is tested before the state is touched. The task is started but not awaited,
        // so this coroutine ends without waiting for the connection.
        if (guard && state.isMounted())
            state.startOwned(state.connectFlow().toggleConnection(), "CONNECT");
        co_return;
    }
    case Choice::Recharge: {
        // With no entry installed, a recharge ends in a log line and opens nothing.
        PaymentEntry *payments = PaymentEntry::installed();
        if (!payments) {
            vlog("HOME", QStringLiteral("no payment dialog installed"));
            co_return;
        }
        HomeState *state = &home.state();
        const ScopeGuard alive = state->stateGuard();
        // A paid order or a redeemed code: rebuild with the new account figures.
        std::function<void()> onChanged = [state, alive] {
            // Runs later, from the payment dialog, so the guard is tested before the raw state
            // pointer is used. identityUidHash is a callable that may be unset, hence the test
            // before the call. The new value is stored inside update(), which takes the change as
            // a function.
            if (alive.isCurrent() && state->services().identityUidHash)
                state->update([state] { state->uidHash = state->services().identityUidHash(); });
        };
        co_await payments->openPaymentDialog(&home, *state->services().identity, state->services().controlPlane, region, std::move(onChanged));
        co_return;
    }
    }
}

} // namespace velto
