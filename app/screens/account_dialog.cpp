#include "app/screens/account_dialog.h"

#include "app/control_plane/account_identity.h"
#include "app/control_plane/account_session.h"
#include "app/control_plane/account_summary.h"
#include "app/core/text_table.h"
#include "app/platform/detached.h"
#include "app/screens/dialog_header.h"
#include "app/ui/mono_text_box.h"
#include "app/screens/payment_dialog.h"
#include "app/screens/reward_dialog.h"
#include "app/screens/tinted_card.h"
#include "app/ui/button_factory.h"
#include "app/ui/fit_label.h"
#include "app/ui/label_factory.h"
#include "app/ui/icon_font.h"
#include "app/ui/modal_dialog.h"
#include "app/ui/mounted_guard.h"
#include "app/ui/snack_bar.h"
#include "app/ui/text_fit.h"
#include "app/ui/theme.h"

#include <algorithm>
#include <cmath>
#include <QBoxLayout>
#include <QClipboard>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPointer>
#include <QResizeEvent>
#include <QScopedValueRollback>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace velto {

namespace {

const char *const kTag = "ACCOUNT";
// The logo beside the title.
constexpr int kLogoPx = 32;
// The identity card's lines, and the gap between the tier and the credits
// side by side.
constexpr int kCardLineGapPx = Theme::kPadSmall - 2;
constexpr int kFiguresGapPx = Theme::kPad;
// The ticket line is cut with an ellipsis below its second line.
constexpr int kTicketMaxLines = 2;
// The copy labels are the same English words in every language.
const QString kPublicKeyLabel = QStringLiteral("Public Key");
const QString kPrivateSeedLabel = QStringLiteral("Private Seed");

// The room a button of `width` has for its label on one line: what the
// style puts around the label (padding, icon, frame) measured on the button
// as it stands, its widest line taken as the label.
int labelRoom(const QPushButton *button, int width)
{
    QString shown = button->text();
    shown.replace(QStringLiteral("&&"), QStringLiteral("&"));
    const QFontMetrics fm(button->font());
    int widest = 0;
    for (const QString &line : shown.split(QLatin1Char('\n')))
        widest = std::max(widest, fm.horizontalAdvance(line));
    const int around = button->sizeHint().width() - widest;
    return width - std::max(around, 0);
}

// A main button's label on one line: at the button's own size while it
// fits; where it does not (a narrow window, a long translation) first with
// less padding beside it, then a little smaller, down to the secondary
// text's size less one; on two lines only where even that is too wide. The
// full text stays the accessible name.
class OneLineLabel : public QObject {
public:
    // Smallest size a label is set in: the secondary text's, less one.
    static constexpr int kMinimumPx = Theme::kSecondaryPx - 1;
    // The padding beside a label that needs the room.
    static constexpr int kTightPaddingPx = Theme::kPadSmall / 2;

    static void set(QPushButton *button, const QString &text)
    {
        auto *label = button->findChild<OneLineLabel *>(QStringLiteral("oneLineLabel"), Qt::FindDirectChildrenOnly);
        if (!label)
            label = new OneLineLabel(button);
        label->m_text = text;
        button->setAccessibleName(text);
        label->refit();
    }

    // Whether the label fits on one line at its full size and padding in
    // `width`.
    static bool fitsAtFullSize(QPushButton *button, int width)
    {
        auto *label = button->findChild<OneLineLabel *>(QStringLiteral("oneLineLabel"), Qt::FindDirectChildrenOnly);
        QFont font = button->font();
        int tightGain = 0;
        if (label) {
            font.setPixelSize(label->basePx());
            if (label->m_tight)
                tightGain = 2 * (label->m_paddingPx - kTightPaddingPx);
        }
        return QFontMetrics(font).horizontalAdvance(button->accessibleName()) <= labelRoom(button, width) - tightGain;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Only a new width asks for a new fit: the fit itself changes the
        // button's height (two lines) and hint, and refitting on those
        // resizes would feed back into the layout without end.
        // A new face (a language change) measures anew; the fit's own font
        // change is ignored while it runs.
        if (watched == m_button && (event->type() == QEvent::Show || event->type() == QEvent::FontChange))
            refit();
        else if (watched == m_button && event->type() == QEvent::Resize && m_button->width() != m_fittedWidth)
            fit();
        return QObject::eventFilter(watched, event);
    }

private:
    explicit OneLineLabel(QPushButton *button) : QObject(button), m_button(button), m_baseStyle(button->styleSheet())
    {
        setObjectName(QStringLiteral("oneLineLabel"));
        button->installEventFilter(this);
        // Never wider than the row gives it: the label adapts instead.
        button->setMinimumWidth(0);
        QSizePolicy policy = button->sizePolicy();
        policy.setHorizontalPolicy(QSizePolicy::Ignored);
        button->setSizePolicy(policy);
        // The padding beside the label, as the kit's style gives it.
        static const QRegularExpression padding(QStringLiteral("padding:\\s*\\d+px\\s+(\\d+)px"));
        const QRegularExpressionMatch m = padding.match(m_baseStyle);
        m_paddingPx = m.hasMatch() ? m.captured(1).toInt() : kTightPaddingPx;
    }

    // The label's full size: the button's own, as its style sheet sets it.
    int basePx()
    {
        if (m_basePx == 0 && m_button) {
            m_button->ensurePolished();
            const QFont font = m_button->font();
            m_basePx = font.pixelSize() > 0 ? font.pixelSize() : QFontInfo(font).pixelSize();
        }
        return m_basePx;
    }

    // A new text or a first showing: fit whatever the width.
    void refit()
    {
        if (m_fitting)
            return;
        m_fittedWidth = -1;
        fit();
    }

    void fit()
    {
        if (!m_button || m_fitting)
            return;
        const QScopedValueRollback<bool> fitting(m_fitting, true);
        // A fit that moved the layout may have changed the width it was
        // made for: fit again for the new one, a bounded number of times.
        for (int pass = 0; pass < kFitPasses && m_button && m_button->width() != m_fittedWidth; ++pass) {
            m_fittedWidth = m_button->width();
            fitOnce();
        }
    }

    void setTight(bool tight)
    {
        if (tight == m_tight)
            return;
        m_tight = tight;
        m_button->setStyleSheet(tight ? m_baseStyle
                                            + QStringLiteral(" QPushButton { padding-left: %1px; padding-right: %1px; }")
                                                  .arg(kTightPaddingPx)
                                      : m_baseStyle);
        m_button->ensurePolished();
    }

    void fitOnce()
    {
        QFont font = m_button->font();
        font.setPixelSize(basePx());
        QString shown = m_text;
        // Measured at the kit's padding; the tight padding gives back the
        // difference on both sides.
        const int tightGain = m_tight ? 2 * (m_paddingPx - kTightPaddingPx) : 0;
        const int room = labelRoom(m_button, m_button->width()) - tightGain;
        bool tight = false;
        if (m_button->isVisible() && room > 0) {
            auto width = [this](const QFont &f) { return QFontMetrics(f).horizontalAdvance(m_text); };
            const int tightRoom = room + 2 * std::max(0, m_paddingPx - kTightPaddingPx);
            tight = width(font) > room;
            const int usable = tight ? tightRoom : room;
            int px = font.pixelSize();
            while (width(font) > usable && px > kMinimumPx)
                font.setPixelSize(--px);
            // Never cut: where even the smallest size is too wide, two lines
            // at the full size.
            if (width(font) > usable) {
                font.setPixelSize(basePx());
                shown = TextFit::lines(m_text, font, usable, 2).join(QLatin1Char('\n'));
            }
        }
        setTight(tight);
        if (m_button->font() != font)
            m_button->setFont(font);
        shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
        if (m_button->text() != shown)
            m_button->setText(shown);
    }

    QPointer<QPushButton> m_button;
    QString m_baseStyle;
    int m_paddingPx = 0;
    bool m_tight = false;
    int m_basePx = 0;
    static constexpr int kFitPasses = 3;
    int m_fittedWidth = -1;
    bool m_fitting = false;
    QString m_text;
};

// Every wrapped text of the dialog: broken between words in every language.
FitLabel *textLabel(QWidget *parent, TextRole role = TextRole::Body, const QColor &colour = Theme::text(),
                    LabelFactory::Width width = LabelFactory::Width::Given)
{
    return LabelFactory::paragraph(QString(), role, colour, parent, width);
}

void setColour(QLabel *label, const QColor &colour)
{
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
}

QLineEdit *monoInput(QWidget *parent, const char *name)
{
    auto *input = new QLineEdit(parent);
    input->setObjectName(QString::fromLatin1(name));
    input->setFont(Theme::font(TextRole::Monospace));
    input->setClearButtonEnabled(false);
    return input;
}

void setHint(QLineEdit *input, const QString &hint)
{
    input->setPlaceholderText(hint);
    input->setAccessibleName(hint);
}

// A full-width link whose label sits at one side, so a long label wraps in
// the row instead of widening the dialog.
void alignLabel(QPushButton *button, const QString &side)
{
    button->setStyleSheet(button->styleSheet() + QStringLiteral(" QPushButton { text-align: %1; }").arg(side));
}

// The identity label: monospace bold on one line. The short identity is
// already cut in its middle, so it is never cut again: where the row is
// short it takes a smaller size, down to a floor it always has room for.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;
    void setFullText(const QString &text)
    {
        m_full = text;
        setToolTip(text);
        setAccessibleName(text);
        elide();
    }
    QString fullText() const { return m_full; }
    QSize minimumSizeHint() const override
    {
        QFont smallest = font();
        smallest.setPixelSize(kSmallestPx);
        return QSize(QFontMetrics(smallest).horizontalAdvance(m_full), QLabel::minimumSizeHint().height());
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    // Small enough that the whole ID fits the narrowest window beside its
    // copy button in every language.
    static constexpr int kSmallestPx = 10;
    void elide()
    {
        // A face set in points has no pixel size of its own: ask what it
        // really is, or the label never shrinks and cuts the ID instead.
        if (m_basePx <= 0)
            m_basePx = QFontInfo(font()).pixelSize();
        QFont f = font();
        int px = m_basePx;
        f.setPixelSize(px);
        while (px > kSmallestPx && QFontMetrics(f).horizontalAdvance(m_full) > width())
            f.setPixelSize(--px);
        if (f != font())
            setFont(f);
        setText(fontMetrics().elidedText(m_full, Qt::ElideMiddle, std::max(0, width())));
    }
    QString m_full;
    int m_basePx = 0;
};

} // namespace

ModalDialog *AccountDialog::show(QWidget *anyWidgetInWindow, AccountIdentity &identity, ControlPlaneApi controlPlane,
                                 QString regionCode, std::function<void()> onChanged)
{
    auto *dialog = new ModalDialog(anyWidgetInWindow);
    dialog->setObjectName(QStringLiteral("accountDialog"));
    auto *content = new AccountDialog(dialog, identity, std::move(controlPlane), std::move(regionCode), std::move(onChanged));
    dialog->bodyLayout()->addWidget(content);
    dialog->open();
    runDetached(content->session()->verifyOnOpen(), kTag);
    return dialog;
}

AccountDialog *AccountDialog::of(ModalDialog *dialog)
{
    return dialog ? dialog->findChild<AccountDialog *>() : nullptr;
}

AccountDialog::AccountDialog(ModalDialog *dialog, AccountIdentity &identity, ControlPlaneApi controlPlane,
                             QString regionCode, std::function<void()> onChanged)
    : QWidget(dialog), m_dialog(dialog)
{
    setObjectName(QStringLiteral("accountDialogContent"));
    // The title row: the logo beside the title in bold and the subtitle.
    dialog->showTitleLogo(kLogoPx);
    QFont titleFont = dialog->titleLabel()->font();
    titleFont.setBold(true);
    dialog->titleLabel()->setFont(titleFont);
    m_subtitle = DialogHeader::addSubtitle(dialog, QString());
    m_close = dialog->addAction(QString());
    m_close->setObjectName(QString::fromLatin1(kCloseButton));
    QPointer<ModalDialog> guard(dialog);
    connect(m_close, &QPushButton::clicked, dialog, [guard] {
        if (guard)
            guard->finish();
    });

    m_session = new AccountSession(identity, std::move(controlPlane), std::move(regionCode), std::move(onChanged), this);
    m_session->setMountedCheck(MountedGuard(this).check());
    m_session->setMessageSink([this](const QString &text) { showSnackBar(this, text); });
    m_session->setRewardPresenter([this](RedeemReward reward) { return showRedeemReward(std::move(reward)); });
    connect(m_session, &AccountSession::changed, this, &AccountDialog::refresh);
    build();
    retranslateUi();
}

bool AccountDialog::isMounted() const
{
    return MountedGuard(const_cast<AccountDialog *>(this)).isMounted();
}

void AccountDialog::build()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Theme::kPadSmall + 4);
    const QColor blue = Theme::colour(ThemeColour::Blue);
    const QColor amber = Theme::colour(ThemeColour::Amber);

    // 1. The warning banner.
    auto *banner = new TintedCard(this);
    banner->setObjectName(QStringLiteral("acctWarning"));
    banner->setFill(Theme::tint(amber));
    banner->setBorder(amber);
    auto *bannerRow = new QHBoxLayout(banner);
    bannerRow->setContentsMargins(0, 0, 0, 0);
    bannerRow->setSpacing(Theme::kPadSmall);
    auto *warnIcon = new QLabel(banner);
    warnIcon->setPixmap(IconFont::pixmap(QStringLiteral("warning"), Theme::kSmallIconPx, amber, devicePixelRatioF()));
    m_warning = textLabel(banner, TextRole::Secondary);
    m_warning->setObjectName(QStringLiteral("acctWarningText"));
    bannerRow->addWidget(warnIcon, 0, Qt::AlignTop);
    bannerRow->addWidget(m_warning, 1);
    layout->addWidget(banner);

    // 2. The identity card.
    m_identityCard = new TintedCard(this);
    m_identityCard->setObjectName(QStringLiteral("acctIdentityCard"));
    auto *card = new QVBoxLayout(m_identityCard);
    card->setContentsMargins(0, 0, 0, 0);
    card->setSpacing(kCardLineGapPx);
    auto *idRow = new QHBoxLayout;
    idRow->setSpacing(Theme::kPadSmall);
    m_shield = new QLabel(m_identityCard);
    m_shield->setFixedSize(Theme::kIconPx, Theme::kIconPx);
    auto *identity = new ElidedLabel(m_identityCard);
    identity->setObjectName(QString::fromLatin1(kIdentityLabel));
    QFont mono = Theme::font(TextRole::Monospace);
    mono.setBold(true);
    identity->setFont(mono);
    identity->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_identityLabel = identity;
    m_copyKey = ButtonFactory::text(QString(), Surface::Light, m_identityCard, blue);
    m_copyKey->setObjectName(QString::fromLatin1(kCopyKeyButton));
    idRow->addWidget(m_shield);
    idRow->addWidget(m_identityLabel, 1);
    idRow->addWidget(m_copyKey);
    card->addLayout(idRow);
    auto *figuresRow = new QBoxLayout(QBoxLayout::LeftToRight);
    m_figuresRow = figuresRow;
    figuresRow->setSpacing(kFiguresGapPx);
    m_tierLine = textLabel(m_identityCard);
    m_tierLine->setObjectName(QString::fromLatin1(kTierLine));
    // A figure on one line beside the tier, which takes what is left.
    m_creditsLine = LabelFactory::text(QString(), TextRole::Body, Theme::text(), m_identityCard);
    m_creditsLine->setTextFormat(Qt::PlainText);
    m_creditsLine->setObjectName(QString::fromLatin1(kCreditsLine));
    figuresRow->addWidget(m_tierLine, 1);
    figuresRow->addWidget(m_creditsLine, 0);
    card->addLayout(figuresRow);
    m_quotaLine = textLabel(m_identityCard, TextRole::Secondary);
    m_quotaLine->setObjectName(QString::fromLatin1(kQuotaLine));
    card->addWidget(m_quotaLine);
    auto *ticketRow = new QHBoxLayout;
    ticketRow->setSpacing(Theme::kPadSmall);
    m_ticketLine = textLabel(m_identityCard, TextRole::Secondary);
    m_ticketLine->setMaxLines(kTicketMaxLines);
    m_ticketLine->setObjectName(QString::fromLatin1(kTicketLine));
    m_verifyButton = ButtonFactory::text(QString(), Surface::Light, m_identityCard, blue);
    m_verifyButton->setObjectName(QString::fromLatin1(kVerifyButton));
    ticketRow->addWidget(m_ticketLine, 1);
    ticketRow->addWidget(m_verifyButton, 0, Qt::AlignVCenter);
    card->addLayout(ticketRow);
    layout->addWidget(m_identityCard);

    // 3-6. Top-up, redeem and history.
    m_recharge = ButtonFactory::filled(QString(), Surface::Light, this);
    m_recharge->setObjectName(QString::fromLatin1(kRechargeButton));
    ButtonFactory::setLeadingIcon(m_recharge, QStringLiteral("bolt"), Theme::surface());
    layout->addWidget(m_recharge);

    m_redeemToggle = ButtonFactory::outlined(QString(), Surface::Light, this);
    m_redeemToggle->setObjectName(QString::fromLatin1(kRedeemToggle));
    layout->addWidget(m_redeemToggle);

    m_redeemBox = new QWidget(this);
    auto *redeemRow = new QHBoxLayout(m_redeemBox);
    redeemRow->setContentsMargins(0, 0, 0, 0);
    redeemRow->setSpacing(Theme::kPadSmall);
    m_redeemInput = monoInput(m_redeemBox, kRedeemInput);
    m_redeemButton = ButtonFactory::filled(QString(), Surface::Light, m_redeemBox);
    m_redeemButton->setObjectName(QString::fromLatin1(kRedeemButton));
    redeemRow->addWidget(m_redeemInput, 1);
    redeemRow->addWidget(m_redeemButton);
    layout->addWidget(m_redeemBox);

    m_history = ButtonFactory::text(QString(), Surface::Light, this, blue);
    m_history->setObjectName(QString::fromLatin1(kHistoryButton));
    ButtonFactory::setLeadingIcon(m_history, QStringLiteral("receipt_long"), blue);
    alignLabel(m_history, QStringLiteral("right"));
    layout->addWidget(m_history);

    // 7-10. The seed backup and the import.
    m_seedTitle = textLabel(this);
    m_seedTitle->setObjectName(QStringLiteral("acctSeedTitle"));
    QFont bold = Theme::font(TextRole::Body);
    bold.setBold(true);
    m_seedTitle->setFont(bold);
    layout->addWidget(m_seedTitle);
    auto *seedCard = new TintedCard(this);
    seedCard->setFill(Theme::pageBackground());
    auto *seedLayout = new QVBoxLayout(seedCard);
    seedLayout->setContentsMargins(0, 0, 0, 0);
    m_seedBox = new MonoTextBox(seedCard);
    m_seedBox->setObjectName(QString::fromLatin1(kSeedBox));
    seedLayout->addWidget(m_seedBox);
    layout->addWidget(seedCard);

    auto *seedButtons = new QBoxLayout(QBoxLayout::LeftToRight);
    m_seedButtons = seedButtons;
    seedButtons->setSpacing(Theme::kPadSmall);
    m_showSeedButton = ButtonFactory::outlined(QString(), Surface::Light, this);
    m_showSeedButton->setObjectName(QString::fromLatin1(kShowSeedButton));
    m_copySeed = ButtonFactory::outlined(QString(), Surface::Light, this);
    m_copySeed->setObjectName(QString::fromLatin1(kCopySeedButton));
    ButtonFactory::setLeadingIcon(m_copySeed, QStringLiteral("content_copy"), blue);
    seedButtons->addWidget(m_showSeedButton, 1);
    seedButtons->addWidget(m_copySeed, 1);
    layout->addLayout(seedButtons);

    m_importToggle = ButtonFactory::text(QString(), Surface::Light, this, blue);
    m_importToggle->setObjectName(QString::fromLatin1(kImportToggle));
    alignLabel(m_importToggle, QStringLiteral("left"));
    layout->addWidget(m_importToggle);

    m_importBox = new QWidget(this);
    auto *importLayout = new QVBoxLayout(m_importBox);
    importLayout->setContentsMargins(0, 0, 0, 0);
    importLayout->setSpacing(Theme::kPadSmall);
    m_importInput = monoInput(m_importBox, kImportInput);
    m_importButton = ButtonFactory::filled(QString(), Surface::Light, m_importBox);
    m_importButton->setObjectName(QString::fromLatin1(kImportButton));
    importLayout->addWidget(m_importInput);
    importLayout->addWidget(m_importButton);
    layout->addWidget(m_importBox);

    // What each control does.
    AccountSession *session = m_session;
    connect(m_copyKey, &QPushButton::clicked, this,
            [this] { copyValue(m_session->identity().publicKeyHex(), kPublicKeyLabel); });
    connect(m_copySeed, &QPushButton::clicked, this,
            [this] { copyValue(m_session->identity().seedHex(), kPrivateSeedLabel); });
    connect(m_verifyButton, &QPushButton::clicked, this,
            [session] { runDetached(session->refreshVerification(), kTag); });
    connect(m_recharge, &QPushButton::clicked, this, [this] { runDetached(openPayments(false), kTag); });
    connect(m_history, &QPushButton::clicked, this, [this] { runDetached(openPayments(true), kTag); });
    connect(m_redeemToggle, &QPushButton::clicked, session, &AccountSession::toggleRedeemOpen);
    connect(m_redeemInput, &QLineEdit::textChanged, session, &AccountSession::setRedeemText);
    connect(m_redeemInput, &QLineEdit::returnPressed, m_redeemButton, &QPushButton::click);
    connect(m_redeemButton, &QPushButton::clicked, this, [session] { runDetached(session->redeem(), kTag); });
    connect(m_showSeedButton, &QPushButton::clicked, session, &AccountSession::toggleSeedVisible);
    connect(m_importToggle, &QPushButton::clicked, session, &AccountSession::toggleImportOpen);
    connect(m_importInput, &QLineEdit::textChanged, session, &AccountSession::setImportText);
    connect(m_importInput, &QLineEdit::returnPressed, m_importButton, &QPushButton::click);
    connect(m_importButton, &QPushButton::clicked, this, [session] { runDetached(session->importSeed(), kTag); });
}

void AccountDialog::retranslateUi()
{
    if (m_dialog) {
        m_dialog->setTitle(velto::tr("acct_title"));
        DialogHeader::setSubtitle(m_subtitle, velto::tr("acct_sub"));
    }
    ButtonFactory::setText(m_close, velto::tr("close"));
    m_warning->setText(velto::tr("acct_key_warn"));
    ButtonFactory::setText(m_copyKey, velto::tr("copy_pubkey"));
    OneLineLabel::set(m_recharge, velto::tr("recharge_btn"));
    OneLineLabel::set(m_redeemToggle, velto::tr("redeem_btn"));
    setHint(m_redeemInput, velto::tr("redeem_hint"));
    OneLineLabel::set(m_history, velto::tr("bill_btn"));
    m_seedTitle->setText(velto::tr("seed_title"));
    OneLineLabel::set(m_copySeed, velto::tr("copy_seed"));
    OneLineLabel::set(m_importToggle, velto::tr("import_seed_link"));
    setHint(m_importInput, velto::tr("import_seed_hint"));
    OneLineLabel::set(m_importButton, velto::tr("import_seed_btn"));
    // The texts that follow the state.
    refresh();
}

void AccountDialog::changeEvent(QEvent *event)
{
    // The root of the interface tells the window of a language change once
    // the new language's face is in place; Qt hands the event to every
    // widget in it, this open dialog included.
    if (event->type() == QEvent::LanguageChange)
        retranslateUi();
    QWidget::changeEvent(event);
}

void AccountDialog::refresh()
{
    const AccountIdentity &identity = m_session->identity();
    const AccountSummary summary = AccountSummary::ofIdentity(identity);
    const QColor blue = Theme::colour(ThemeColour::Blue);
    const QColor green = Theme::colour(ThemeColour::Green);
    const QColor amber = Theme::colour(ThemeColour::Amber);
    const bool verified = identity.verified();

    m_identityCard->setBorder(verified ? green : Theme::divider(), verified ? 2 : 1);
    m_shield->setPixmap(IconFont::pixmap(verified ? QStringLiteral("verified_user") : QStringLiteral("shield"),
                                         Theme::kIconPx, verified ? green : amber, devicePixelRatioF()));
    m_shield->setProperty("velto_icon", verified ? QStringLiteral("verified_user") : QStringLiteral("shield"));
    static_cast<ElidedLabel *>(m_identityLabel)->setFullText(identity.shortIdentityLabel());
    m_tierLine->setText(summary.tierLine());
    m_creditsLine->setText(summary.creditsLine());
    m_quotaLine->setText(summary.quotaText());
    // Amber as text on the white card: its darker tone that reads (4.5:1).
    setColour(m_quotaLine, summary.hasSharedQuota() ? blue : Theme::inkFor(amber, Theme::surface()));
    m_ticketLine->setText(summary.ticketText());
    setColour(m_ticketLine, summary.ticketVerified() ? green : Theme::colour(ThemeColour::Grey));

    const bool busy = m_session->busy();
    ButtonFactory::setText(m_verifyButton, velto::tr(busy ? "verifying" : "refresh_verify"));
    m_verifyButton->setEnabled(!busy);

    const bool redeemOpen = m_session->redeemOpen();
    ButtonFactory::setLeadingIcon(m_redeemToggle,
                                  redeemOpen ? QStringLiteral("expand_less") : QStringLiteral("confirmation_number"), blue);
    m_redeemBox->setVisible(redeemOpen);
    if (m_redeemInput->text() != m_session->redeemText())
        m_redeemInput->setText(m_session->redeemText());
    const bool redeeming = m_session->redeeming();
    ButtonFactory::setText(m_redeemButton, velto::tr(redeeming ? "redeem_ing" : "redeem_now"));
    m_redeemButton->setEnabled(!redeeming);

    const bool seedVisible = m_session->seedVisible();
    m_seedBox->setText(m_session->seedBoxText());
    OneLineLabel::set(m_showSeedButton, velto::tr(seedVisible ? "hide_seed" : "show_seed"));
    ButtonFactory::setLeadingIcon(m_showSeedButton,
                                  seedVisible ? QStringLiteral("visibility_off") : QStringLiteral("visibility"), blue);

    const bool importOpen = m_session->importOpen();
    ButtonFactory::setLeadingIcon(m_importToggle, importOpen ? QStringLiteral("expand_less") : QStringLiteral("restore"),
                                  blue);
    m_importBox->setVisible(importOpen);
    if (m_importInput->text() != m_session->importText())
        m_importInput->setText(m_session->importText());
    // The key may not change under this dialog's own verification or import.
    m_importButton->setEnabled(m_session->keySwitchAllowed());
    arrangeSeedButtons();
    arrangeFigures();
}

void AccountDialog::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    arrangeSeedButtons();
    arrangeFigures();
}

void AccountDialog::arrangeFigures()
{
    if (!m_figuresRow || m_identityCard->width() <= 0)
        return;
    const int room = m_identityCard->contentsRect().width();
    const int need = int(std::ceil(TextFit::width(m_tierLine->text(), m_tierLine->font()))) + kFiguresGapPx
                     + int(std::ceil(TextFit::width(m_creditsLine->text(), m_creditsLine->font())));
    const bool beside = need <= room;
    const auto direction = beside ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    if (m_figuresRow->direction() != direction) {
        m_figuresRow->setDirection(direction);
        // One above the other: as close as the card's other lines.
        m_figuresRow->setSpacing(beside ? kFiguresGapPx : kCardLineGapPx);
    }
}

void AccountDialog::arrangeSeedButtons()
{
    if (!m_seedButtons || width() <= 0)
        return;
    const int half = (width() - m_seedButtons->spacing()) / 2;
    auto fitsHalf = [half](QPushButton *button) { return OneLineLabel::fitsAtFullSize(button, half); };
    const auto direction =
        fitsHalf(m_showSeedButton) && fitsHalf(m_copySeed) ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    if (m_seedButtons->direction() != direction)
        m_seedButtons->setDirection(direction);
}

void AccountDialog::copyValue(const QString &text, const QString &label)
{
    if (auto *clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
    if (isMounted())
        showSnackBar(this, velto::tr("copied_label", {{QStringLiteral("label"), label}}));
}

QCoro::Task<> AccountDialog::openPayments(bool showHistory)
{
    QPointer<AccountDialog> self(this);
    const QString region = m_session->regionCode();
    std::function<void()> onChanged = [self] {
        if (!self || !self->isMounted())
            return;
        self->refresh();
        self->m_session->notifyChanged();
    };
    QCoro::Task<> shown = openPaymentDialog(this, m_session->identity(), m_session->controlPlane(), region, std::move(onChanged), showHistory);
    co_await std::move(shown);
}

QCoro::Task<> AccountDialog::showRedeemReward(RedeemReward reward)
{
    if (!isMounted())
        co_return;
    QCoro::Task<> shown = RewardDialog::present(this, std::move(reward));
    co_await std::move(shown);
}

QCoro::Task<> openAccountDialog(QWidget *parent, AccountIdentity &identity, ControlPlaneApi controlPlane,
                                std::function<void()> onChanged, QString regionCode)
{
    const MountedGuard mounted(parent);
    co_await identity.loadIdentity();
    if (!mounted.isMounted())
        co_return;
    ModalDialog *dialog = AccountDialog::show(mounted.widget(), identity, std::move(controlPlane), std::move(regionCode), std::move(onChanged));
    QCoro::Task<std::optional<QVariant>> closed = dialog->result();
    co_await std::move(closed);
}

} // namespace velto
