/*
 * Builds a modal dialog whose translated texts are kept apart from its layout. `open` creates the
 * labels and button, hands their pointers to a callback registered with `followLanguage`, shows
 * the dialog and returns at once. `show` calls `open` and then suspends until the dialog's result
 * arrives.
 */
#include "app/screens/about_dialog.h"

#include "app/core/text_table.h"
#include "app/screens/dialog_header.h"
#include "app/ui/live_text.h"
#include "app/screens/logo_spot.h"
#include "app/screens/settings_page.h"
#include "app/ui/modal_dialog.h"
#include "app/ui/theme.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velto {

namespace {
constexpr int kLogoPx = 36;
} // namespace

ModalDialog *AboutDialog::open(QWidget *context)
{
    auto *dialog = new ModalDialog(context);
    dialog->setObjectName(QStringLiteral("aboutDialog"));
    // The heading: the logo beside the product name in bold and the version.
    dialog->setTitle(QStringLiteral("Velto"));
    QFont bold = dialog->titleLabel()->font();
    bold.setBold(true);
    dialog->titleLabel()->setFont(bold);
    QLabel *version = DialogHeader::addSubtitle(dialog, QString::fromLatin1(SettingsPage::kAboutVersion));
    version->setObjectName(QStringLiteral("aboutVersion"));
    QFont mono = Theme::font(TextRole::Monospace);
    mono.setPixelSize(Theme::kSecondaryPx);
    version->setFont(mono);
    // The heading's row is reached through the title label's parent. The cast gives null if that
    // layout is not a box layout, and the dialog then has no logo.
    if (auto *row = qobject_cast<QBoxLayout *>(dialog->titleLabel()->parentWidget()->layout()))
        row->insertWidget(0, makeLogoSpot(dialog->titleLabel()->parentWidget(), kLogoPx), 0, Qt::AlignVCenter);

    QLabel *desc = dialog->addParagraph(QString());
    desc->setObjectName(QStringLiteral("aboutDesc"));
    QList<QLabel *> lines;
    for (int i = 0; i < 3; ++i)
        lines << dialog->addParagraph(QString(), TextRole::Secondary);
    QPushButton *ok = dialog->addAction(velto::tr("confirm"), ModalDialog::ActionStyle::Filled);
    ok->setObjectName(QStringLiteral("aboutOk"));
    // Captured by value, because the callback can outlive this function's locals.
    followLanguage(dialog, [desc, lines, ok] {
        desc->setText(velto::tr("about_desc"));
        const char *keys[] = {"about_b1", "about_b2", "about_b3"};
        // Keys pair with labels by position: i = 0 puts about_b1 in the first line. Both loops and
        // the key array must keep the same count.
        for (int i = 0; i < 3; ++i)
            lines[i]->setText(velto::tr(keys[i]));
        ok->setText(velto::tr("confirm"));
        ok->setAccessibleName(velto::tr("confirm"));
    });
    // With the dialog as context object, Qt drops the connection when the dialog is destroyed.
    QObject::connect(ok, &QPushButton::clicked, dialog, [dialog] { dialog->finish(); });
    dialog->open();
    return dialog;
}

QCoro::Task<> AboutDialog::show(QWidget *context)
{
    ModalDialog *dialog = open(context);
    co_await dialog->result();
}

} // namespace velto
