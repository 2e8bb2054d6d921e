/*
 * Shows the state of a PaymentSession inside a modal dialog and hands the user's presses back to
 * it. Each `changed` signal leads to render(), which names the view by a key and either builds a
 * new widget for it or, for the same order, updates the labels in place; `countdownChanged`
 * touches the countdown alone. Selections, typed text and order data live in the session, so a
 * view can be dropped and rebuilt at no loss. The views share one pinned area below the scrolling
 * part, which render() empties before the next view fills it. The member pointers to the order
 * view's parts are null while another view is shown, and the update methods rely on that.
 */
#include "app/screens/payment_dialog.h"

#include "app/control_plane/payment_session.h"
#include "app/control_plane/payment_texts.h"
#include "app/core/text_table.h"
#include "app/platform/detached.h"
#include "app/ui/button_label.h"
#include "app/screens/dialog_header.h"
#include "app/ui/mono_text_box.h"
#include "app/screens/tinted_card.h"
#include "app/ui/action_tile.h"
#include "app/ui/busy_spinner.h"
#include "app/ui/button_factory.h"
#include "app/ui/chip.h"
#include "app/ui/fit_label.h"
#include "app/ui/label_factory.h"
#include "app/ui/icon_font.h"
#include "app/ui/inline_spinner.h"
#include "app/ui/modal_dialog.h"
#include "app/ui/mounted_guard.h"
#include "app/ui/snack_bar.h"
#include "app/ui/theme.h"

#include <QClipboard>
#include <QBoxLayout>
#include <QEvent>
#include <QFontMetrics>
#include <QResizeEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace velto {

namespace {

const char *const kTag = "PAYMENT";
// Chips per row of the chain and token choices.
constexpr int kChipsPerRow = 2;
constexpr int kSuccessIconPx = 64;

// Every wrapped text of the dialog: broken between words in every language.
FitLabel *textLabel(QWidget *parent, const QString &text, TextRole role = TextRole::Body,
                    const QColor &colour = Theme::text())
{
    return LabelFactory::paragraph(text, role, colour, parent);
}

// Changes only the weight in a copy of the label's font, so family and size stay. A later
// setFont() with another font would undo it, so it comes after the font is chosen.
void makeBold(QLabel *label)
{
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
}

FitLabel *boldLabel(QWidget *parent, const QString &text, TextRole role = TextRole::Body)
{
    FitLabel *label = textLabel(parent, text, role);
    makeBold(label);
    return label;
}

// A text on one line, as wide as it is: a countdown, a status, a price, a
// badge, the amount.
QLabel *lineLabel(QWidget *parent, const QString &text, TextRole role = TextRole::Body,
                  const QColor &colour = Theme::text())
{
    QLabel *label = LabelFactory::text(text, role, colour, parent);
    // QLabel guesses the format by default and would render a string that looks like markup.
    // Badges, prices and tokens come from the session's data, so they are shown as they are.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A step's heading of the form: a few words, always one line.
QLabel *heading(QWidget *parent, const QString &text)
{
    QLabel *label = lineLabel(parent, text);
    makeBold(label);
    return label;
}

// Writes the label's own palette, for colours that follow a state after the label has been made:
// the countdown, a history status, the success title.
void setColour(QLabel *label, const QColor &colour)
{
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
}

// Grey leaves the switch for the last return, so a value outside the listed tones turns grey too.
// Without a default case, a compiler can warn when a new tone is not handled.
QColor toneColour(StatusTone tone)
{
    switch (tone) {
    case StatusTone::Green:
        return Theme::colour(ThemeColour::Green);
    case StatusTone::Amber:
        return Theme::colour(ThemeColour::Amber);
    case StatusTone::Red:
        return Theme::colour(ThemeColour::Red);
    case StatusTone::Grey:
        break;
    }
    return Theme::colour(ThemeColour::Grey);
}

// The common start of every view: no margins, even spacing. The loading and paid views set margins
// again afterwards, the history its spacing.
QVBoxLayout *viewLayout(QWidget *view)
{
    auto *layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Theme::kPadSmall + 4);
    return layout;
}

// The selected mark is drawn once, from what the caller read in the session. The click handlers
// only tell the session; the form built for the resulting change shows the new choice.
Chip *choiceChip(QWidget *parent, const QString &text, bool selected, const char *name)
{
    auto *chip = new Chip(parent);
    chip->setObjectName(QString::fromLatin1(name));
    chip->setSurface(Surface::Light);
    chip->setChoice(true);
    chip->setColour(Theme::colour(ThemeColour::Blue));
    chip->setText(text);
    chip->setAccessibleName(text);
    chip->setSelected(selected);
    return chip;
}

// Fills the grid row by row. With two chips per row, index 0 goes to row 0, column 0 and index 3
// to row 1, column 1.
void placeChip(QGridLayout *grid, QWidget *chip, int index)
{
    grid->addWidget(chip, index / kChipsPerRow, index % kChipsPerRow);
}

// The shared failure text of every payments call shown under the chips.
QLabel *errorLabel(QWidget *parent, const QString &text)
{
    QLabel *label = textLabel(parent, text, TextRole::Body, Theme::colour(ThemeColour::Red));
    label->setObjectName(QString::fromLatin1(PaymentDialog::kErrorText));
    return label;
}

} // namespace

ModalDialog *PaymentDialog::show(QWidget *anyWidgetInWindow, AccountIdentity &identity, ControlPlaneApi controlPlane,
                                 QString region, std::function<void()> onChanged, bool showHistory)
{
    auto *dialog = new ModalDialog(anyWidgetInWindow);
    dialog->setObjectName(QStringLiteral("paymentDialog"));
    dialog->setDismissible(false);
    auto *content = new PaymentDialog(dialog, identity, std::move(controlPlane), std::move(region), std::move(onChanged), showHistory);
    dialog->bodyLayout()->addWidget(content);
    dialog->open();
    // The session opens last, when the content already sits in the open dialog, so what it reports
    // from here on has a widget on screen to show it.
    content->session()->open();
    return dialog;
}

// Searches the dialog's whole widget tree; null for a null dialog and for one that holds no
// payment content.
PaymentDialog *PaymentDialog::of(ModalDialog *dialog)
{
    return dialog ? dialog->findChild<PaymentDialog *>() : nullptr;
}

PaymentDialog::PaymentDialog(ModalDialog *dialog, AccountIdentity &identity, ControlPlaneApi controlPlane,
                             QString region, std::function<void()> onChanged, bool showHistory)
    : QWidget(dialog), m_dialog(dialog)
{
    setObjectName(QStringLiteral("paymentDialogContent"));
    m_session = new PaymentSession(identity, std::move(controlPlane), std::move(region), std::move(onChanged), showHistory, this);
    // Gives the session a way to ask whether this widget is still mounted, and below it a way to
    // show messages, without the session knowing any widget.
    m_session->setMountedCheck(MountedGuard(this).check());
    m_session->setMessageSink([this](const QString &text) { showSnackBar(this, text); });
    connect(m_session, &PaymentSession::changed, this, &PaymentDialog::render);
    // Kept apart from `changed`: a tick rewrites one label and leaves the rest of the order view,
    // with its input, alone.
    connect(m_session, &PaymentSession::countdownChanged, this, &PaymentDialog::updateCountdown);
    // The session is told as soon as the dialog reports that it has closed, not just when this
    // widget is destroyed.
    connect(dialog, &ModalOverlay::closed, m_session, &PaymentSession::close);
    m_subtitle = DialogHeader::addSubtitle(dialog, QString());

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    const QColor blue = Theme::colour(ThemeColour::Blue);
    m_historyToggle = ButtonFactory::text(QString(), Surface::Light, nullptr, blue);
    m_historyToggle->setObjectName(QString::fromLatin1(kHistoryToggle));
    DialogHeader::addTrailing(dialog, m_historyToggle);
    PaymentSession *session = m_session;
    // Goes by the same historyShown() that render() uses for the button's words, so text and
    // action agree. Going back is a plain call; loading the history runs detached, and the view
    // follows when the session reports a change.
    connect(m_historyToggle, &QPushButton::clicked, this, [session] {
        if (session->historyShown())
            session->showForm();
        else
            runDetached(session->loadOrderHistory(), kTag);
    });

    // Made without text, as are the history toggle and Close: render() sets the words of all three
    // on each pass, since they depend on the state and the language.
    m_changePlan = dialog->addAction(QString());
    m_changePlan->setObjectName(QString::fromLatin1(kChangePlanButton));
    connect(m_changePlan, &QPushButton::clicked, session, &PaymentSession::changePlan);
    // This container and its layout last as long as the dialog's content, while what is inside
    // changes with the view. buildForm() and buildOrder() add to it and show it; for the other
    // views it stays hidden.
    m_pinned = new QWidget;
    m_pinned->setObjectName(QStringLiteral("payPinned"));
    auto *pinnedLayout = new QVBoxLayout(m_pinned);
    pinnedLayout->setContentsMargins(0, 0, 0, 0);
    dialog->setPinnedWidget(m_pinned);
    m_pinned->hide();
    m_close = dialog->addAction(QString());
    m_close->setObjectName(QString::fromLatin1(kCloseButton));
    // The handler holds a guarded pointer, which turns null when the dialog is deleted, so
    // finish() is called only on a dialog that still exists.
    QPointer<ModalDialog> guard(dialog);
    connect(m_close, &QPushButton::clicked, this, [guard] {
        if (guard)
            guard->finish();
    });
    // Must stay last: it runs the first render(), which uses the layout, the three buttons and the
    // pinned container without testing them for null.
    retranslateUi();
}

void PaymentDialog::retranslateUi()
{
    // The subtitle label sits in the dialog's header, so it is touched only while the dialog
    // exists.
    if (m_dialog) {
        m_dialog->setTitle(velto::tr("pay_title"), QStringLiteral("bolt"), Theme::colour(ThemeColour::Amber));
        DialogHeader::setSubtitle(m_subtitle, velto::tr("pay_sub"));
    }
    // The view is built again from the session: it holds every input.
    m_viewKey.clear();
    // Every view has a key that is not empty, so the cleared key matches none and even an
    // unchanged order is built again with new texts. The transaction text typed so far comes back
    // from txHashText().
    render();
}

void PaymentDialog::changeEvent(QEvent *event)
{
    // The root of the interface tells the window of a language change once
    // the new language's face is in place; Qt hands the event to every
    // widget in it, this open dialog included.
    if (event->type() == QEvent::LanguageChange)
        retranslateUi();
    QWidget::changeEvent(event);
}

void PaymentDialog::resizeEvent(QResizeEvent *event)
{
    // The base class goes first; then the row is arranged anew, as this widget's width stands in
    // for the row's while the row has none or is hidden.
    QWidget::resizeEvent(event);
    arrangeTxRow();
}

bool PaymentDialog::eventFilter(QObject *watched, QEvent *event)
{
    // The row is pinned below the scrolling view: its width is not the view's.
    if (watched == m_txBox && event->type() == QEvent::Resize)
        arrangeTxRow();
    // Passes on the base class's answer rather than true, so the row still receives its own resize
    // event.
    return QWidget::eventFilter(watched, event);
}

void PaymentDialog::arrangeTxRow()
{
    // These are set only while the order view is up; a resize during another view ends here.
    if (!m_txBox || !m_txRow || !m_txInput || !m_verifyTx)
        return;
    // Before the pinned row has a width of its own: the view's, which is
    // never wider.
    const int rowWidth = m_txBox->width() > 0 && m_txBox->isVisible() ? m_txBox->width() : width();
    if (rowWidth <= 0)
        return;
    // What the input puts around its text: its frame and text margins.
    const QMargins margins = m_txInput->textMargins();
    // Counted with the hint below, so the comparison is about the whole input and not just its
    // text. The theme's padding counts once for each side.
    const int around = 2 * Theme::kPad + margins.left() + margins.right();
    // The width left for the input when the button stands next to it: the row less the gap and the
    // button's preferred width, which follows the button's current text.
    const int beside = rowWidth - m_txRow->spacing() - m_verifyTx->sizeHint().width();
    // Starts from the theme's full size each time, not from the input's present font; otherwise a
    // font shrunk in a narrow window would stay small after the window grew.
    QFont font = Theme::font(TextRole::Monospace);
    // Measures the hint and not the typed text, so the row does not change its arrangement while
    // the user types.
    auto hintWidth = [this](const QFont &f) {
        return QFontMetrics(f).horizontalAdvance(m_txInput->placeholderText());
    };
    // Say the row is 400 px, the gap 8 and the button 120: 272 px are left beside it. A hint of
    // 230 px with 30 px around it needs 260 and stays beside the button; one of 250 px needs 280
    // and puts the input above it.
    const auto direction = hintWidth(font) + around <= beside ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    // Set only when it differs: a new direction can change the row's height, and that resize comes
    // back here through eventFilter().
    if (m_txRow->direction() != direction)
        m_txRow->setDirection(direction);
    // At the full width too narrow still (the smallest window): a smaller
    // size, down to the secondary text's less one.
    if (direction == QBoxLayout::TopToBottom) {
        // pixelSize() is -1 for a font sized in points, so the resolved size is the starting value
        // then. The loop takes off one pixel at a time until the hint fits or the floor is
        // reached: were kSecondaryPx 13, it would stop at 12 even if the hint is still too wide.
        // If the hint fits at once, the font is left as it was.
        int px = font.pixelSize() > 0 ? font.pixelSize() : QFontInfo(font).pixelSize();
        while (hintWidth(font) + around > rowWidth && px > Theme::kSecondaryPx - 1)
            font.setPixelSize(--px);
    }
    // Compared first, because setting a font makes the input compute its size again and may start
    // another resize.
    if (m_txInput->font() != font)
        m_txInput->setFont(font);
}

bool PaymentDialog::isMounted() const
{
    // The guard takes a pointer to a widget that is not const; the cast serves only to ask the
    // question from a const method.
    return MountedGuard(const_cast<PaymentDialog *>(this)).isMounted();
}

void PaymentDialog::render()
{
    // Runs on every change of the session. The buttons outside the view are refreshed first, on
    // each pass, because they also change when the view below can stay.
    const PaymentSession::View view = m_session->view();
    const bool hasOrder = m_session->order().has_value();
    const bool paid = view == PaymentSession::View::Paid;

    // The history and the form are reached through this button, so it goes away while there is an
    // order; changing the plan is the way back then, until the order is paid. An expired order
    // still offers it.
    m_historyToggle->setVisible(!hasOrder);
    ButtonFactory::setText(m_historyToggle, velto::tr(m_session->historyShown() ? "back_to_pay" : "order_history"));
    ButtonFactory::setText(m_changePlan, velto::tr("change_pkg"));
    m_changePlan->setVisible(hasOrder && m_session->orderStatus() != QLatin1String("paid"));
    ButtonFactory::setText(m_close, velto::tr(paid ? "done" : "close"));

    // Two passes with the same key mean the same view. The order id is part of it, so a status
    // change within order A1 keeps `order:A1` and its input, while a new order A2, or A1 turning
    // into `paid:A1`, gets a fresh widget.
    QString key;
    switch (view) {
    case PaymentSession::View::Loading:
        key = QStringLiteral("loading");
        break;
    case PaymentSession::View::History:
        key = QStringLiteral("history");
        break;
    case PaymentSession::View::Form:
        key = QStringLiteral("form");
        break;
    case PaymentSession::View::Order:
        // Reads the optional directly: the Order view, and the Paid view below, presuppose an
        // order in the session.
        key = QStringLiteral("order:") + PaymentTexts::text(*m_session->order(), "order_id");
        break;
    case PaymentSession::View::Paid:
        key = QStringLiteral("paid:") + PaymentTexts::text(*m_session->order(), "order_id");
        break;
    }
    // The form holds no input of its own and is built afresh for every
    // change; the order view keeps its input and changes in place.
    if (key == m_viewKey && m_view && view != PaymentSession::View::Form) {
        // Only the order view has parts to refresh. The loading, history and paid views stay as
        // they were built until the key changes.
        if (view == PaymentSession::View::Order)
            updateOrder();
        return;
    }
    m_viewKey = key;

    if (m_view) {
        // Possibly inside the click that led here: gone in a later turn.
        m_view->hide();
        // Taking the parent away also takes the view out of the layout at once, so old and new
        // view never share the space while the deletion waits for its turn.
        m_view->setParent(nullptr);
        m_view->deleteLater();
    }
    // The main button belongs to the view it was built with.
    for (QWidget *old : m_pinned->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        // Direct children are enough, since a removed transaction row takes its input and button
        // along. Detaching them now leaves the pinned layout empty for what the next view adds.
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
    }
    m_pinned->hide();
    // All of these point into widgets just given up for deletion. Null tells updateOrder(),
    // updateCountdown() and arrangeTxRow() that there is no order view, so a late tick or resize
    // does not reach a dying widget.
    m_orderPackage = m_countdown = m_amount = m_network = m_listening = nullptr;
    m_address = nullptr;
    m_txInput = nullptr;
    m_txBox = nullptr;
    m_txRow = nullptr;
    m_verifyTx = nullptr;
    switch (view) {
    case PaymentSession::View::Loading:
        m_view = buildLoading();
        break;
    case PaymentSession::View::History:
        m_view = buildHistory();
        break;
    case PaymentSession::View::Form:
        m_view = buildForm();
        break;
    case PaymentSession::View::Order:
        m_view = buildOrder();
        // buildOrder() leaves the changing labels empty, so they are filled here. The row is
        // arranged after that, because its button's width depends on the text updateOrder() has
        // just set.
        updateOrder();
        arrangeTxRow();
        break;
    case PaymentSession::View::Paid:
        m_view = buildPaid();
        break;
    }
    layout()->addWidget(m_view);
    m_view->show();
}

QWidget *PaymentDialog::buildLoading()
{
    auto *view = new QWidget(this);
    view->setObjectName(QString::fromLatin1(kLoading));
    auto *layout = viewLayout(view);
    layout->setContentsMargins(0, Theme::kPadLarge, 0, Theme::kPadLarge);
    layout->addWidget(new BusySpinner(view, Theme::kIconPx), 0, Qt::AlignCenter);
    return view;
}

// Ends in one of three forms: an error with a retry button when there are no packages, a notice
// when payments are closed, or the full form. The first two return early and pin nothing, so the
// area below stays hidden as render() left it.
QWidget *PaymentDialog::buildForm()
{
    auto *view = new QWidget(this);
    view->setObjectName(QStringLiteral("payForm"));
    auto *layout = viewLayout(view);
    PaymentSession *session = m_session;
    const auto &error = session->errorText();
    const QColor blue = Theme::colour(ThemeColour::Blue);

    // Checked before the closed notice: with a failure and no packages, the error wins. A failure
    // with packages present goes on to the full form and is shown there under the chips.
    if (error && session->packages().empty()) {
        layout->addWidget(errorLabel(view, *error));
        auto *retry = ButtonFactory::outlined(velto::tr("retry"), Surface::Light, view);
        retry->setObjectName(QString::fromLatin1(kRetryButton));
        connect(retry, &QPushButton::clicked, session, [session] { runDetached(session->loadPaymentConfig(), kTag); });
        layout->addWidget(retry, 0, Qt::AlignLeft);
        return view;
    }
    if (session->paymentsClosed()) {
        auto *notice = new TintedCard(view);
        notice->setObjectName(QString::fromLatin1(kDisabledNotice));
        const QColor amber = Theme::colour(ThemeColour::Amber);
        notice->setFill(Theme::tint(amber));
        notice->setBorder(amber);
        auto *row = new QHBoxLayout(notice);
        row->setContentsMargins(0, 0, 0, 0);
        auto *icon = new QLabel(notice);
        // Drawn at this widget's pixel ratio, so the icon stays sharp on a scaled screen.
        icon->setPixmap(IconFont::pixmap(QStringLiteral("info"), Theme::kSmallIconPx, amber, devicePixelRatioF()));
        row->addWidget(icon, 0, Qt::AlignTop);
        row->addWidget(textLabel(notice, velto::tr("pay_disabled")), 1);
        layout->addWidget(notice);
        return view;
    }

    layout->addWidget(heading(view, velto::tr("step1_pkg")));
    for (const Json &package : session->packages()) {
        // A copy, which the click handler below takes with it; it must not refer to the session's
        // package list, which may be loaded again while the tile exists.
        const QString id = PaymentTexts::text(package, "id");
        auto *tile = new ActionTile(view);
        tile->setObjectName(QString::fromLatin1(kPackageTile));
        tile->setProperty("packageId", id);
        tile->setSurface(Surface::Light);
        tile->setColour(blue);
        // Chosen by the id's prefix alone: `vip1` gets the premium icon, any id that does not
        // begin with `vip` the data icon.
        tile->setIconName(id.startsWith(QLatin1String("vip")) ? QStringLiteral("workspace_premium")
                                                              : QStringLiteral("data_usage"));
        tile->setTitle(PaymentTexts::packageText(id, QStringLiteral("name"), PaymentTexts::text(package, "name")));
        tile->setDescription(PaymentTexts::packageText(id, QStringLiteral("desc"), PaymentTexts::text(package, "desc")));

        auto *trailing = new QWidget(tile);
        auto *column = new QVBoxLayout(trailing);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        const QString serverBadge = PaymentTexts::text(package, "badge");
        auto badgeIt = package.find("badge");
        // Looks at the raw field as well as its text: a badge that is absent, null, a number or an
        // empty string adds no label, whatever text() makes of it.
        if (badgeIt != package.end() && badgeIt->is_string() && !serverBadge.isEmpty()) {
            QLabel *badge = lineLabel(trailing, PaymentTexts::packageText(id, QStringLiteral("badge"), serverBadge),
                                      TextRole::Secondary, Theme::colour(ThemeColour::Amber));
            badge->setObjectName(QStringLiteral("payPackageBadge"));
            column->addWidget(badge, 0, Qt::AlignRight);
        }
        const QString price = PaymentTexts::priceText(package);
        // A package without a price text gets no label, rather than an empty line under the badge.
        if (!price.isEmpty()) {
            QLabel *priceLabel = lineLabel(trailing, price);
            makeBold(priceLabel);
            priceLabel->setObjectName(QStringLiteral("payPackagePrice"));
            column->addWidget(priceLabel, 0, Qt::AlignRight);
        }
        tile->setTrailingWidget(trailing);
        tile->setSelected(id == session->selectedPackageId());
        connect(tile, &ActionTile::clicked, session, [session, id] { session->selectPackage(id); });
        layout->addWidget(tile);
    }

    layout->addWidget(heading(view, velto::tr("step2_chain")));
    auto *chains = new QGridLayout;
    chains->setSpacing(Theme::kPadSmall);
    int index = 0;
    for (const Json &channel : session->channels()) {
        const QString chain = PaymentTexts::text(channel, "chain");
        Chip *chip = choiceChip(view, PaymentTexts::chainLabel(chain, PaymentTexts::text(channel, "label")),
                                chain == session->selectedChain(), kChainChip);
        chip->setIconName(QStringLiteral("link"));
        connect(chip, &Chip::clicked, session, [session, chain] { session->selectChain(chain); });
        placeChip(chains, chip, index++);
    }
    layout->addLayout(chains);
    auto *tokens = new QGridLayout;
    tokens->setSpacing(Theme::kPadSmall);
    // The tokens have a grid of their own, so counting starts over. They are those of the selected
    // chain; choosing another chain shows its tokens once the form is rebuilt.
    index = 0;
    for (const QString &token : session->tokensOfSelectedChain()) {
        Chip *chip = choiceChip(view, token, token == session->selectedToken(), kTokenChip);
        chip->setIconName(QStringLiteral("toll"));
        connect(chip, &Chip::clicked, session, [session, token] { session->selectToken(token); });
        placeChip(tokens, chip, index++);
    }
    layout->addLayout(tokens);

    // Here the packages are present, or there would have been no way past the first check, so the
    // choices stay usable next to the error.
    if (error)
        layout->addWidget(errorLabel(view, *error));

    const bool creating = session->creating();
    // Pinned below the scrolling form: in sight however far the packages go.
    auto *create = ButtonFactory::filled(velto::tr(creating ? "creating_order" : "create_order_btn"), Surface::Light,
                                         m_pinned);
    create->setObjectName(QString::fromLatin1(kCreateButton));
    ButtonFactory::setLeadingIcon(create, QStringLiteral("arrow_forward"), Theme::surface());
    ButtonLabel::set(create, create->text());
    // The disabled button keeps a second press from starting another order while one is being
    // created. Nothing here enables it again: the next change of the session builds a new button.
    if (creating) {
        auto *spinner = new InlineSpinner(create, InlineSpinner::Replace::Icon, Theme::surface());
        spinner->setBusy(true);
        create->setEnabled(false);
    }
    connect(create, &QPushButton::clicked, session, [session] { runDetached(session->onCreateOrder(), kTag); });
    m_pinned->layout()->addWidget(create);
    m_pinned->show();
    return view;
}

// Builds the frame of the order view with the texts that stay fixed. Labels that follow the order
// start empty and are kept in members for updateOrder(), which render() calls right after this.
QWidget *PaymentDialog::buildOrder()
{
    auto *view = new QWidget(this);
    view->setObjectName(QStringLiteral("payOrder"));
    auto *layout = viewLayout(view);
    PaymentSession *session = m_session;
    const QColor blue = Theme::colour(ThemeColour::Blue);

    auto *card = new TintedCard(view);
    card->setObjectName(QStringLiteral("payOrderCard"));
    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setSpacing(Theme::kPadSmall);
    auto *header = new QHBoxLayout;
    m_orderPackage = boldLabel(card, QString());
    // Digits of equal width keep the label from jumping with each tick.
    m_countdown = lineLabel(card, QString(), TextRole::Monospace);
    m_countdown->setObjectName(QString::fromLatin1(kCountdown));
    header->addWidget(m_orderPackage, 1);
    header->addWidget(m_countdown, 0, Qt::AlignTop);
    cardLayout->addLayout(header);
    cardLayout->addWidget(textLabel(card, velto::tr("exact_amt_tip"), TextRole::Secondary, Theme::secondaryText()));

    auto *amountRow = new QHBoxLayout;
    // Selectable, so it is Qt's label; it holds digits and a token name,
    // which Qt's wrapping breaks only at the space between them (a narrow
    // window puts the token under the amount).
    m_amount = lineLabel(card, QString(), TextRole::Title);
    m_amount->setWordWrap(true);
    m_amount->setObjectName(QString::fromLatin1(kAmount));
    QFont amountFont = Theme::font(TextRole::Monospace);
    amountFont.setPixelSize(Theme::kTitlePx);
    amountFont.setBold(true);
    m_amount->setFont(amountFont);
    m_amount->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    auto *copyAmount = ButtonFactory::text(velto::tr("copy_amt"), Surface::Light, card, blue);
    copyAmount->setObjectName(QString::fromLatin1(kCopyAmountButton));
    amountRow->addWidget(m_amount, 1);
    amountRow->addWidget(copyAmount, 0, Qt::AlignVCenter);
    cardLayout->addLayout(amountRow);

    m_network = textLabel(card, QString(), TextRole::Secondary, Theme::secondaryText());
    cardLayout->addWidget(m_network);
    auto *addressCard = new TintedCard(card);
    addressCard->setFill(Theme::pageBackground());
    auto *addressLayout = new QVBoxLayout(addressCard);
    addressLayout->setContentsMargins(0, 0, 0, 0);
    m_address = new MonoTextBox(addressCard);
    m_address->setObjectName(QString::fromLatin1(kAddress));
    addressLayout->addWidget(m_address);
    cardLayout->addWidget(addressCard);
    auto *copyAddress = ButtonFactory::outlined(velto::tr("copy_addr"), Surface::Light, card);
    copyAddress->setObjectName(QString::fromLatin1(kCopyAddressButton));
    ButtonFactory::setLeadingIcon(copyAddress, QStringLiteral("content_copy"), blue);
    ButtonLabel::set(copyAddress, velto::tr("copy_addr"));
    cardLayout->addWidget(copyAddress);
    layout->addWidget(card);

    auto *listeningRow = new QHBoxLayout;
    listeningRow->setSpacing(Theme::kPadSmall);
    listeningRow->addWidget(new BusySpinner(view, Theme::kSpinnerPx - 4), 0, Qt::AlignTop);
    m_listening = textLabel(view, QString(), TextRole::Secondary, Theme::secondaryText());
    listeningRow->addWidget(m_listening, 1);
    layout->addLayout(listeningRow);

    layout->addWidget(textLabel(view, velto::tr("manual_tx_tip"), TextRole::Secondary));
    // The input and its Verify button, the view's main action, are pinned
    // below the scrolling order: in sight in the smallest window too, with
    // the amount and the address above them a scroll away.
    m_txBox = new QWidget;
    m_txBox->setObjectName(QStringLiteral("payTxRow"));
    m_txBox->installEventFilter(this);
    auto *txRow = new QBoxLayout(QBoxLayout::LeftToRight, m_txBox);
    m_txRow = txRow;
    txRow->setContentsMargins(0, 0, 0, 0);
    txRow->setSpacing(Theme::kPadSmall);
    m_txInput = new QLineEdit(m_txBox);
    m_txInput->setObjectName(QString::fromLatin1(kTxInput));
    m_txInput->setFont(Theme::font(TextRole::Monospace));
    m_txInput->setPlaceholderText(velto::tr("manual_tx_hint"));
    m_txInput->setAccessibleName(velto::tr("manual_tx_hint"));
    // Brings back what was typed before a rebuild, such as one for a new language. It comes before
    // the connection to textChanged below, so this is not reported to the session as an edit.
    m_txInput->setText(session->txHashText());
    m_verifyTx = ButtonFactory::filled(velto::tr("verify_tx_btn"), Surface::Light, m_txBox);
    m_verifyTx->setObjectName(QString::fromLatin1(kVerifyTxButton));
    txRow->addWidget(m_txInput, 1);
    txRow->addWidget(m_verifyTx);
    // The row was made without a parent; adding it to this layout gives it one, and with that an
    // owner and a place in render()'s clean-up.
    m_pinned->layout()->addWidget(m_txBox);
    m_pinned->show();

    connect(copyAmount, &QPushButton::clicked, this, [this] {
        // The order is read at the moment of the press and not kept from the build, since updates
        // in place can change it. If it has gone, an empty object is described instead of reading
        // an empty optional.
        const OrderDisplay order = PaymentTexts::describeOrder(m_session->order().value_or(Json::object()));
        // Copies the bare amount, without the token the label shows: for `12.5 ABC` on screen,
        // `12.5` goes to the clipboard. The longer text only names the value in the message.
        copyValue(order.amount, velto::tr("pay_exact_amt", {{QStringLiteral("amt"), order.amount}}));
    });
    connect(copyAddress, &QPushButton::clicked, this, [this] {
        const OrderDisplay order = PaymentTexts::describeOrder(m_session->order().value_or(Json::object()));
        copyValue(order.address, velto::tr("pay_recv_addr", {{QStringLiteral("chain"), order.chain}}));
    });
    // Every edit reaches the session at once, which is why the view can be thrown away at any
    // time.
    connect(m_txInput, &QLineEdit::textChanged, session, &PaymentSession::setTxHashText);
    // Enter goes through the button and not straight to the session: click() does nothing on a
    // disabled button, so Enter is ignored while a check is running.
    connect(m_txInput, &QLineEdit::returnPressed, m_verifyTx, &QPushButton::click);
    connect(m_verifyTx, &QPushButton::clicked, session, [session] { runDetached(session->onVerifyTx(), kTag); });
    return view;
}

void PaymentDialog::updateOrder()
{
    // A null countdown label stands for the whole order view being absent.
    if (!m_countdown || !m_session->order())
        return;
    const OrderDisplay order = PaymentTexts::describeOrder(*m_session->order());
    m_orderPackage->setText(order.packageName);
    m_amount->setText(order.amount + QLatin1Char(' ') + order.token);
    m_network->setText(
        velto::tr("recv_net", {{QStringLiteral("chain"), order.chain}, {QStringLiteral("token"), order.token}}));
    m_address->setText(order.address);
    m_listening->setText(velto::tr("listening_chain", {{QStringLiteral("chain"), order.chain}}));
    // Written only when the two differ. setText() moves the cursor to the end, so setting the same
    // text would disturb someone typing in the middle while the session reports other changes.
    if (m_txInput->text() != m_session->txHashText())
        m_txInput->setText(m_session->txHashText());
    const bool verifying = m_session->verifyingTx();
    m_verifyTx->setText(velto::tr(verifying ? "verifying_tx" : "verify_tx_btn"));
    m_verifyTx->setAccessibleName(m_verifyTx->text());
    // Off while a check runs and on again with the first update after it; the same button stays,
    // unlike the form's main button.
    m_verifyTx->setEnabled(!verifying);
    // The status may have turned to expired in the same change, so the countdown is settled here
    // too and not left to the next tick.
    updateCountdown();
}

void PaymentDialog::updateCountdown()
{
    if (!m_countdown || !m_session->order())
        return;
    // Each branch sets both text and colour, so neither state leaves the other's colour behind.
    // For an expired order the remaining seconds are not shown at all.
    if (m_session->orderStatus() == QLatin1String("expired")) {
        m_countdown->setText(velto::tr("order_expired"));
        setColour(m_countdown, Theme::inkFor(Theme::colour(ThemeColour::Red), Theme::surface()));
        return;
    }
    m_countdown->setText(
        velto::tr("order_rem", {{QStringLiteral("t"), PaymentTexts::formatCountdown(m_session->remainingSeconds())}}));
    // Amber as text on the white card: its darker tone that reads (4.5:1).
    setColour(m_countdown, Theme::inkFor(Theme::colour(ThemeColour::Amber), Theme::surface()));
}

// Every text is final when this returns: nothing is kept in members, and render() leaves the panel
// alone while the same order stays paid.
QWidget *PaymentDialog::buildPaid()
{
    auto *view = new QWidget(this);
    view->setObjectName(QString::fromLatin1(kSuccessPanel));
    auto *layout = viewLayout(view);
    layout->setContentsMargins(0, Theme::kPad, 0, Theme::kPad);
    const QColor green = Theme::colour(ThemeColour::Green);
    auto *check = new QLabel(view);
    check->setPixmap(IconFont::pixmap(QStringLiteral("check_circle"), kSuccessIconPx, green, devicePixelRatioF()));
    check->setAlignment(Qt::AlignCenter);
    layout->addWidget(check);
    QLabel *title = boldLabel(view, velto::tr("pay_success"), TextRole::Title);
    title->setAlignment(Qt::AlignCenter);
    setColour(title, green);
    layout->addWidget(title);
    const OrderDisplay order = PaymentTexts::describeOrder(m_session->order().value_or(Json::object()));
    QLabel *line = textLabel(view,
                             velto::tr("order_id_line", {{QStringLiteral("pkg"), order.packageName},
                                                         {QStringLiteral("id"), order.orderId}}),
                             TextRole::Secondary, Theme::secondaryText());
    line->setAlignment(Qt::AlignCenter);
    layout->addWidget(line);
    return view;
}

QWidget *PaymentDialog::buildHistory()
{
    auto *view = new QWidget(this);
    view->setObjectName(QString::fromLatin1(kHistoryList));
    auto *layout = viewLayout(view);
    layout->setSpacing(Theme::kPadSmall);
    // An empty history shows one centred line with space above and below instead of a blank body.
    if (m_session->history().empty()) {
        QLabel *none = textLabel(view, velto::tr("no_history"), TextRole::Body, Theme::secondaryText());
        none->setObjectName(QString::fromLatin1(kNoHistory));
        none->setAlignment(Qt::AlignCenter);
        layout->addSpacing(Theme::kPadLarge);
        layout->addWidget(none);
        layout->addSpacing(Theme::kPadLarge);
        return view;
    }
    for (const Json &entry : m_session->history()) {
        const HistoryLine line = PaymentTexts::describeHistoryEntry(entry);
        auto *card = new TintedCard(view);
        card->setObjectName(QStringLiteral("payHistoryEntry"));
        // All cards share one object name; this property tells redeem entries from payments.
        card->setProperty("redeem", line.isRedeem);
        auto *row = new QHBoxLayout(card);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(Theme::kPadSmall);
        auto *text = new QVBoxLayout;
        text->setSpacing(2);
        text->addWidget(boldLabel(card, line.title));
        QLabel *sub = textLabel(card, line.subtitle, TextRole::Secondary, Theme::secondaryText());
        // The theme's fixed-width face, brought down to the secondary text's size to match the
        // label's role.
        QFont mono = Theme::font(TextRole::Monospace);
        mono.setPixelSize(Theme::kSecondaryPx);
        sub->setFont(mono);
        text->addWidget(sub);
        row->addLayout(text, 1);
        QLabel *status = lineLabel(card, line.statusText, TextRole::Secondary);
        makeBold(status);
        status->setObjectName(QStringLiteral("payHistoryStatus"));
        // The status text and its tone come from the same description of the entry; only the tone
        // decides the colour.
        setColour(status, toneColour(line.tone));
        row->addWidget(status, 0, Qt::AlignTop);
        layout->addWidget(card);
    }
    return view;
}

// `text` goes to the clipboard, while `label` appears only in the message that confirms it.
void PaymentDialog::copyValue(const QString &text, const QString &label)
{
    if (auto *clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
    // The message needs a window to appear in, so it is left out once this widget is no longer
    // mounted.
    if (isMounted())
        showSnackBar(this, velto::tr("copied_label", {{QStringLiteral("label"), label}}));
}

QCoro::Task<> openPaymentDialog(QWidget *parent, AccountIdentity &identity, ControlPlaneApi controlPlane,
                                QString region, std::function<void()> onChanged, bool showHistory)
{
    const MountedGuard mounted(parent);
    // With the parent gone there is no window to show the dialog over: the task completes at once
    // and onChanged is never handed on.
    if (!mounted.isMounted())
        co_return;
    ModalDialog *dialog = PaymentDialog::show(mounted.widget(), identity, std::move(controlPlane), std::move(region), std::move(onChanged), showHistory);
    // The result is asked for while the dialog surely exists. The dialog deletes itself once
    // closed, so the pointer must not be used after the wait. The value itself is dropped: callers
    // learn of a paid order through onChanged.
    QCoro::Task<std::optional<QVariant>> closed = dialog->result();
    co_await std::move(closed);
}

} // namespace velto
