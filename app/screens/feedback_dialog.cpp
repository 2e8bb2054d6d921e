/*
 * Collects a category, a description and the choice to attach logs, and sends them as one report
 * from a coroutine. The constructor builds the widgets and retranslate() supplies their texts, so
 * the chips and the check text are created without one. submitFeedback() checks the length, locks
 * the buttons through setSending(), awaits the send, and then closes the dialog or unlocks it for
 * another try. The dialog can go away during that wait, so answers appear as a snack bar on the
 * page behind it.
 */
#include "app/screens/feedback_dialog.h"

#include "app/control_plane/feedback_client.h"
#include "app/core/text_table.h"
#include "app/platform/detached.h"
#include "app/platform/velto_error.h"
#include "app/ui/fit_label.h"
#include "app/ui/flow_layout.h"
#include "app/ui/live_text.h"
#include "app/ui/chip.h"
#include "app/ui/inline_spinner.h"
#include "app/ui/mounted_guard.h"
#include "app/ui/snack_bar.h"
#include "app/ui/theme.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>

namespace velto {

namespace {

constexpr int kDescriptionLines = 4;

// The check box's text wraps at the dialog's width (a check box's own text
// never does); a click on it toggles the box as a click on the box would.
class CheckText : public FitLabel {
public:
    CheckText(QCheckBox *box, QWidget *parent) : FitLabel(parent), m_box(box)
    {
        setFont(Theme::font(TextRole::Body));
        setCursor(Qt::PointingHandCursor);
        // Its height follows its width; its own minimum assumes a narrow one.
        setMinimumHeight(1);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // The release must be the left button's and still inside the label, so dragging off the
        // text before letting go cancels the click. Toggling goes through the box, whose toggled
        // signal then updates m_attachLogs.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_box->isEnabled())
            m_box->toggle();
    }

private:
    QCheckBox *m_box;
};

// Shows the text on the page if that is still mounted, and otherwise drops it. It takes no dialog,
// so it also works after the dialog has been deleted.
void pageSnack(const QPointer<QWidget> &page, const QString &text)
{
    if (MountedGuard(page.data()).isMounted())
        showSnackBar(page.data(), text);
}

} // namespace

FeedbackDialog *FeedbackDialog::show(QWidget *page, const AccountIdentity &identity, ControlPlaneApi controlPlane,
                                     const ErrorReportState &errors, const QStringList &workingRegions)
{
    auto *dialog = new FeedbackDialog(page, identity, std::move(controlPlane), errors, workingRegions);
    dialog->open();
    return dialog;
}

FeedbackDialog::FeedbackDialog(QWidget *page, const AccountIdentity &identity, ControlPlaneApi controlPlane,
                               const ErrorReportState &errors,
                               QStringList workingRegions)
    : ModalDialog(page)
    , m_page(page)
    , m_identity(&identity)
    , m_controlPlane(std::move(controlPlane))
    , m_errors(&errors)
    , m_regions(std::move(workingRegions))
    , m_category(FeedbackClient::kDefaultCategory)
{
    setObjectName(QStringLiteral("feedbackDialog"));
    setContentWidth(kContentWidth);

    auto *chips = new QWidget(this);
    chips->setObjectName(QStringLiteral("feedbackCategories"));
    auto *flow = new FlowLayout(chips, Theme::kPadSmall);
    for (const auto &category : FeedbackClient::categories()) {
        auto *chip = new Chip(chips);
        chip->setObjectName(QStringLiteral("category_") + category.value);
        chip->setSurface(Surface::Light);
        chip->setChoice(true);
        chip->setColour(Theme::colour(ThemeColour::Blue));
        // The chip carries its category value and its text key as properties: setCategory() finds
        // the chosen chip by the first, and retranslate() looks up the label by the second.
        chip->setProperty("categoryValue", category.value);
        chip->setProperty("labelKey", category.labelKey);
        const QString value = category.value;
        connect(chip, &Chip::clicked, this, [this, value] { setCategory(value); });
        flow->addWidget(chip);
        m_chips << chip;
    }
    bodyLayout()->addWidget(chips);

    m_description = new QPlainTextEdit(this);
    m_description->setObjectName(QStringLiteral("feedbackDescription"));
    m_description->setTabChangesFocus(true);
    const QFontMetrics metrics(m_description->font());
    // Room for kDescriptionLines lines plus padding and 4 extra pixels: a line spacing of 16 gives
    // 64 pixels for the text. Longer descriptions scroll inside this fixed height.
    m_description->setFixedHeight(metrics.lineSpacing() * kDescriptionLines + 2 * Theme::kPadSmall + 4);
    connect(m_description, &QPlainTextEdit::textChanged, this, [this] { limitDescription(); });
    bodyLayout()->addWidget(m_description);
    m_counter = new QLabel(QStringLiteral("0/%1").arg(FeedbackClient::kMaxDescriptionLength), this);
    m_counter->setObjectName(QStringLiteral("feedbackCounter"));
    m_counter->setFont(Theme::font(TextRole::Secondary));
    m_counter->setAlignment(Qt::AlignRight);
    bodyLayout()->addWidget(m_counter);

    auto *attachRow = new QWidget(this);
    auto *attachLayout = new QHBoxLayout(attachRow);
    attachLayout->setContentsMargins(0, 0, 0, 0);
    attachLayout->setSpacing(Theme::kPadSmall);
    m_attach = new QCheckBox(attachRow);
    m_attach->setObjectName(QStringLiteral("feedbackAttach"));
    // Checked before the connect below, so no toggled signal reaches m_attachLogs here. The
    // member's initial value is true as well, and the two must be changed together.
    m_attach->setChecked(true);
    connect(m_attach, &QCheckBox::toggled, this, [this](bool on) { m_attachLogs = on; });
    m_attachText = new CheckText(m_attach, attachRow);
    m_attachText->setObjectName(QStringLiteral("feedbackAttachText"));
    attachLayout->addWidget(m_attach, 0, Qt::AlignTop);
    attachLayout->addWidget(m_attachText, 1);
    bodyLayout()->addWidget(attachRow);

    m_close = addAction(velto::tr("close"));
    m_close->setObjectName(QStringLiteral("feedbackClose"));
    m_submit = addAction(velto::tr("fb_submit"), ActionStyle::Filled);
    m_submit->setObjectName(QStringLiteral("feedbackSubmit"));
    m_spinner = new InlineSpinner(m_submit, InlineSpinner::Replace::Label);
    connect(m_close, &QPushButton::clicked, this, [this] { finish(); });
    connect(m_submit, &QPushButton::clicked, this, [this] { runDetached(submitFeedback(), "FEEDBACK"); });
    // Marks the default category's chip as selected; this has to come after the loop that fills
    // m_chips.
    setCategory(m_category);
    followLanguage(this, [this] { retranslate(); });
}

void FeedbackDialog::retranslate()
{
    setTitle(velto::tr("fb_title"), QStringLiteral("bug_report"), Theme::colour(ThemeColour::Blue));
    for (Chip *chip : m_chips) {
        const QString text = velto::tr(chip->property("labelKey").toString());
        chip->setText(text);
        chip->setAccessibleName(text);
    }
    m_description->setPlaceholderText(velto::tr("fb_desc_hint"));
    m_description->setAccessibleName(velto::tr("fb_desc_hint"));
    // The faces follow the language too (a CJK family per language).
    m_attachText->setFont(Theme::font(TextRole::Body));
    m_counter->setFont(Theme::font(TextRole::Secondary));
    m_attachText->setText(velto::tr("fb_attach_logs"));
    m_attachText->setAccessibleName(velto::tr("fb_attach_logs"));
    m_attach->setAccessibleName(velto::tr("fb_attach_logs"));
    m_close->setText(velto::tr("close"));
    m_close->setAccessibleName(velto::tr("close"));
    // While sending the spinner stands in for the label; it puts back the
    // text it took, so the new one goes in once it is done.
    if (!m_sending) {
        m_submit->setText(velto::tr("fb_submit"));
        m_submit->setAccessibleName(velto::tr("fb_submit"));
    }
}

// Makes the chips act as one exclusive choice: the chip whose value matches is selected and the
// others are cleared, so pressing the selected chip again leaves it selected.
void FeedbackDialog::setCategory(const QString &value)
{
    m_category = value;
    for (Chip *chip : m_chips)
        chip->setSelected(chip->property("categoryValue").toString() == value);
}

void FeedbackDialog::setSending(bool sending)
{
    m_sending = sending;
    m_close->setEnabled(!sending);
    m_submit->setEnabled(!sending);
    m_spinner->setBusy(sending);
    if (!sending) {
        // The language may have changed while the spinner held the old label, and setBusy(false)
        // puts that label back. Setting the text from its key must therefore come after it.
        m_submit->setText(velto::tr("fb_submit"));
        m_submit->setAccessibleName(velto::tr("fb_submit"));
    }
}

// The field itself refuses what goes past the limit, typed or pasted.
void FeedbackDialog::limitDescription()
{
    QString text = m_description->toPlainText();
    if (text.size() > FeedbackClient::kMaxDescriptionLength) {
        QTextCursor cursor = m_description->textCursor();
        // The cursor stays where it was unless that place is cut off. With a limit of 500, a paste
        // that brings the text to 620 with the cursor at 560 leaves it at 500, while a cursor at
        // 40 stays at 40.
        const int position = std::min<int>(cursor.position(), FeedbackClient::kMaxDescriptionLength);
        text.truncate(FeedbackClient::kMaxDescriptionLength);
        // setPlainText() would emit textChanged and call this method again from within itself.
        const QSignalBlocker block(m_description);
        m_description->setPlainText(text);
        cursor = m_description->textCursor();
        cursor.setPosition(position);
        m_description->setTextCursor(cursor);
    }
    // Runs for short and cut texts alike; text is already truncated here, so the count does not
    // exceed the limit.
    m_counter->setText(QStringLiteral("%1/%2").arg(text.size()).arg(FeedbackClient::kMaxDescriptionLength));
}

QCoro::Task<> FeedbackDialog::submitFeedback()
{
    // A further call while a report is in flight does nothing, even if it does not come from the
    // disabled button.
    if (m_sending)
        co_return;
    // Code after the co_await may run when the dialog is gone. What it needs is kept in locals of
    // the coroutine, and the dialog is reached only through this guard.
    QPointer<FeedbackDialog> self(this);
    const QPointer<QWidget> page = m_page;
    // Trimmed first, so blanks at either end do not count towards the minimum length.
    const QString description = m_description->toPlainText().trimmed();
    if (description.size() < FeedbackClient::kMinDescriptionLength) {
        pageSnack(page, velto::tr("fb_too_short"));
        co_return;
    }
    setSending(true);
    const QString category = m_category;
    const bool attach = m_attachLogs;
    const QString regionCode = m_regions.isEmpty() ? QString() : m_regions.first();
    // Only a reference is kept, so the identity has to live until the send has finished, even if
    // the dialog closes earlier. The control plane object beside it is copied.
    const AccountIdentity &identity = *m_identity;
    const ControlPlaneApi controlPlane = m_controlPlane;
    bool failed = false;
    QString failure;
    try {
        // Built inside the try, so an exception from making the excerpt is reported like a failed
        // send and the buttons are unlocked again.
        const QString excerpt = FeedbackClient::excerptForSubmission(*m_errors, attach);
        co_await FeedbackClient::sendFeedback(identity, controlPlane, category, description, excerpt, regionCode);
    } catch (const std::exception &e) {
        failed = true;
        failure = errorDisplayText(e);
    }
    if (failed) {
        // A dialog that is already closing still exists, so the guard alone is not enough. One
        // that stays open keeps its description and category for the next try.
        if (self && !self->isClosing())
            self->setSending(false);
        pageSnack(page, velto::tr("fb_failed", {{QStringLiteral("err"), failure}}));
        co_return;
    }
    if (self && !self->isClosing())
        self->finish();
    pageSnack(page, velto::tr("fb_sent"));
}

} // namespace velto
