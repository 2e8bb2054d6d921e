/*
 * Builds the diagnostics line once, before any widget exists, and shows it in a modal dialog as
 * selectable text. The box, its accessible name and the copy handler all use that one string, so
 * the copy matches what is shown. The other texts come from their keys in the followLanguage
 * callback, while the line itself stays as built. Either button ends in finish().
 */
#include "app/screens/diagnostics_dialog.h"

#include "app/control_plane/diagnostics_line.h"
#include "app/core/text_table.h"
#include "app/screens/tinted_card.h"
#include "app/ui/live_text.h"
#include "app/ui/modal_dialog.h"
#include "app/ui/mono_text_box.h"
#include "app/ui/mounted_guard.h"
#include "app/ui/snack_bar.h"
#include "app/ui/theme.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace velto {

ModalDialog *DiagnosticsDialog::show(QWidget *page, const AccountIdentity &identity, const ErrorReportState &errors,
                                     const QStringList &workingRegions)
{
    const QString line = DiagnosticsLine::buildDiagnosticsLine(identity, errors, workingRegions);
    auto *dialog = new ModalDialog(page);
    dialog->setObjectName(QStringLiteral("diagnosticsDialog"));
    // Created empty: the language callback below is the only place that gives this paragraph its
    // text, as it is for the dialog's title.
    QLabel *desc = dialog->addParagraph(QString(), TextRole::Secondary);
    // The code in a bordered box of selectable fixed-pitch text, like the
    // account's seed, so it reads as something to copy.
    auto *card = new TintedCard(dialog);
    card->setObjectName(QStringLiteral("diagLineBox"));
    card->setFill(Theme::pageBackground());
    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    auto *box = new MonoTextBox(card);
    box->setObjectName(QStringLiteral("diagLine"));
    box->setText(line);
    box->setAccessibleName(line);
    cardLayout->addWidget(box);
    dialog->bodyLayout()->addWidget(card);

    QPushButton *close = dialog->addAction(velto::tr("close"));
    close->setObjectName(QStringLiteral("diagClose"));
    QPushButton *copy = dialog->addAction(velto::tr("diag_copy"), ModalDialog::ActionStyle::Filled);
    copy->setObjectName(QStringLiteral("diagCopy"));
    followLanguage(dialog, [dialog, desc, close, copy] {
        dialog->setTitle(velto::tr("diag_title"), QStringLiteral("bug_report"), Theme::colour(ThemeColour::Blue));
        desc->setText(velto::tr("diag_desc"));
        close->setText(velto::tr("close"));
        close->setAccessibleName(velto::tr("close"));
        copy->setText(velto::tr("diag_copy"));
        copy->setAccessibleName(velto::tr("diag_copy"));
    });
    QObject::connect(close, &QPushButton::clicked, dialog, [dialog] { dialog->finish(); });
    // The page can be destroyed while the dialog is open, so the handler keeps a QPointer, which
    // turns null then, and not the bare pointer.
    QPointer<QWidget> pageGuard(page);
    // The line is captured by value because show() has long returned when the button is pressed.
    // The snack bar goes to the page, as the dialog closes right after.
    QObject::connect(copy, &QPushButton::clicked, dialog, [dialog, line, pageGuard] {
        // Not awaited and never reported: the clipboard either takes it or not.
        if (QClipboard *clipboard = QGuiApplication::clipboard())
            clipboard->setText(line);
        if (MountedGuard(pageGuard.data()).isMounted())
            showSnackBar(pageGuard.data(), velto::tr("diag_copied"));
        dialog->finish();
    });
    dialog->open();
    return dialog;
}

} // namespace velto
