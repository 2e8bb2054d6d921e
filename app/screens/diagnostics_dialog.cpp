#include "app/screens/diagnostics_dialog.h"

#include "app/control_plane/diagnostics_line.h"
#include "app/core/text_table.h"
#include "app/ui/modal_dialog.h"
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

ModalDialog *DiagnosticsDialog::show(QWidget *page, const QStringList &workingRegions)
{
    const QString line = DiagnosticsLine::buildDiagnosticsLine(workingRegions);
    auto *dialog = new ModalDialog(page);
    dialog->setObjectName(QStringLiteral("diagnosticsDialog"));
    dialog->setTitle(velto::tr("diag_title"), QStringLiteral("bug_report"), Theme::colour(ThemeColour::Blue));
    dialog->addParagraph(velto::tr("diag_desc"), TextRole::Secondary);
    auto *box = new QLabel(line, dialog);
    box->setObjectName(QStringLiteral("diagLine"));
    box->setFont(Theme::font(TextRole::Monospace));
    box->setWordWrap(true);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->setStyleSheet(QStringLiteral("QLabel { border: 1px solid %1; border-radius: %2px; padding: 8px; background: %3; }")
                           .arg(Theme::cssColour(Theme::divider()))
                           .arg(Theme::kButtonRadius)
                           .arg(Theme::cssColour(Theme::pageBackground())));
    dialog->bodyLayout()->addWidget(box);

    QPushButton *close = dialog->addAction(velto::tr("close"));
    close->setObjectName(QStringLiteral("diagClose"));
    QPushButton *copy = dialog->addAction(velto::tr("diag_copy"), ModalDialog::ActionStyle::Filled);
    copy->setObjectName(QStringLiteral("diagCopy"));
    QObject::connect(close, &QPushButton::clicked, dialog, [dialog] { dialog->finish(); });
    QPointer<QWidget> pageGuard(page);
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
