#include "app/screens/about_dialog.h"

#include "app/core/text_table.h"
#include "app/screens/settings_page.h"
#include "app/ui/modal_dialog.h"
#include "app/ui/theme.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velto {

ModalDialog *AboutDialog::open(QWidget *context)
{
    auto *dialog = new ModalDialog(context);
    dialog->setObjectName(QStringLiteral("aboutDialog"));
    dialog->setTitle(QStringLiteral("Velto"), QStringLiteral("shield"), Theme::colour(ThemeColour::Blue));
    QLabel *version = dialog->addParagraph(QString::fromLatin1(SettingsPage::kAboutVersion), TextRole::Monospace);
    version->setObjectName(QStringLiteral("aboutVersion"));
    dialog->addParagraph(velto::tr("about_desc"));
    for (const char *key : {"about_b1", "about_b2", "about_b3"})
        dialog->addParagraph(velto::tr(key), TextRole::Secondary);
    QPushButton *ok = dialog->addAction(velto::tr("confirm"), ModalDialog::ActionStyle::Filled);
    ok->setObjectName(QStringLiteral("aboutOk"));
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
