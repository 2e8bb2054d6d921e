/*
 * Builds the update dialog from an offer, and for the home screen also runs the version check that
 * supplies the offer. The offer's non-empty fields and its forced flag decide which parts appear,
 * and one followLanguage callback sets the title and the translated texts. Handlers copy the
 * strings they need, and those that touch the dialog hold it through a QPointer, since it may
 * close while a URL is being opened. checkForUpdateAndPrompt waits for the check, tests that the
 * home widget is still shown, and only then shows the dialog.
 */
#include "app/home/update_dialog.h"

#include "app/control_plane/account_identity.h"
#include "app/core/text_table.h"
#include "app/platform/detached.h"
#include "app/platform/external_url.h"
#include "app/ui/button_factory.h"
#include "app/ui/flow_layout.h"
#include "app/ui/live_text.h"
#include "app/ui/modal_dialog.h"
#include "app/ui/mono_text_box.h"
#include "app/ui/mounted_guard.h"
#include "app/ui/snack_bar.h"
#include "app/ui/theme.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velto {

namespace {

void copyToClipboard(const QString &text)
{
    if (auto *clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
}

// Download: copy the link, open it, then close the dialog unless the update
// is forced (and only while it is still shown).
QCoro::Task<> downloadAndClose(QPointer<ModalDialog> dialog, QString url, bool forced)
{
    // Copied before the wait, so the link is on the clipboard whatever comes of opening it.
    copyToClipboard(url);
    co_await openExternalUrl(url);
    // A forced dialog stays open even after the download link was opened. The null test comes
    // first, so MountedGuard is not asked about a dialog that is already gone.
    if (forced || !dialog || !MountedGuard(dialog).isMounted())
        co_return;
    dialog->finish();
}

} // namespace

ModalDialog *UpdateDialog::build(const UpdateOffer &offer, QWidget *anyWidgetInWindow)
{
    auto *dialog = new ModalDialog(anyWidgetInWindow);
    dialog->setObjectName(QStringLiteral("updateDialog"));
    dialog->setDismissible(!offer.forced);
    // Keys and parameters: the texts follow a language change while open.
    // `texts` holds each button's key.
    QList<QPair<QPushButton *, const char *>> texts;

    // Added empty to fix its place above the changelog; the callback at the end sets the text,
    // because it depends on the language.
    QLabel *versionLine = dialog->addParagraph(QString());
    versionLine->setObjectName(QStringLiteral("updVersionLine"));
    if (!offer.changelog.isEmpty()) {
        QLabel *changelog = dialog->addParagraph(offer.changelog, TextRole::Secondary);
        changelog->setObjectName(QStringLiteral("updChangelog"));
        // QLabel otherwise guesses the format and could render markup in the changelog; this shows
        // it literally.
        changelog->setTextFormat(Qt::PlainText);
    }
    if (!offer.sha256.isEmpty()) {
        auto *hash = new MonoTextBox(dialog);
        hash->setObjectName(QStringLiteral("updSha256"));
        // Lets the keyboard reach the hash by Tab, not only the mouse by click.
        hash->setFocusPolicy(Qt::StrongFocus);
        hash->setText(QStringLiteral("SHA-256: ") + offer.sha256);
        hash->setAccessibleName(hash->text());
        dialog->bodyLayout()->addWidget(hash);
    }
    QLabel *noUrl = nullptr;
    // Depends on the download link alone: an offer with only a mirror shows this note and the
    // mirror button together. The pointer stays null otherwise, which the language callback tests.
    if (offer.downloadUrl.isEmpty()) {
        noUrl = dialog->addParagraph(QString());
        noUrl->setObjectName(QStringLiteral("updNoUrl"));
    }

    QPointer<ModalDialog> guard(dialog);
    if (!offer.forced) {
        QPushButton *later = dialog->addAction(velto::tr("upd_later_btn"));
        texts.append({later, "upd_later_btn"});
        later->setObjectName(QString::fromLatin1(kLaterButton));
        QObject::connect(later, &QPushButton::clicked, dialog, [guard] {
            if (guard)
                guard->finish();
        });
    }
    // The two link helpers sit under the text, so the actions stay one row:
    // later and the download.
    QWidget *links = nullptr;
    FlowLayout *linkRow = nullptr;
    // Either link creates the row, and each button below is added only when its own link is set,
    // so linkRow is not null where it is used.
    if (!offer.downloadUrl.isEmpty() || !offer.mirrorUrl.isEmpty()) {
        links = new QWidget(dialog);
        links->setObjectName(QStringLiteral("updLinks"));
        linkRow = new FlowLayout(links, Theme::kPadSmall);
        linkRow->setContentsMargins(0, 0, 0, 0);
        dialog->bodyLayout()->addWidget(links);
    }
    const QColor accent = Theme::colour(ThemeColour::Blue);
    if (!offer.downloadUrl.isEmpty()) {
        QPushButton *copy = ButtonFactory::text(velto::tr("upd_copy_btn"), Surface::Light, links, accent);
        ButtonFactory::setLeadingIcon(copy, QStringLiteral("content_copy"), accent);
        linkRow->addWidget(copy);
        texts.append({copy, "upd_copy_btn"});
        copy->setObjectName(QString::fromLatin1(kCopyButton));
        // Copied because offer is only a reference and may be gone by the time of the click; the
        // one in checkForUpdateAndPrompt ends with its coroutine.
        const QString url = offer.downloadUrl;
        QObject::connect(copy, &QPushButton::clicked, dialog, [guard, url] {
            copyToClipboard(url);
            if (guard)
                showSnackBar(guard, velto::tr("upd_copied"));
        });
    }
    if (!offer.mirrorUrl.isEmpty()) {
        QPushButton *mirror = ButtonFactory::text(velto::tr("upd_mirror_btn"), Surface::Light, links, accent);
        ButtonFactory::setLeadingIcon(mirror, QStringLiteral("open_in_new"), accent);
        linkRow->addWidget(mirror);
        texts.append({mirror, "upd_mirror_btn"});
        mirror->setObjectName(QString::fromLatin1(kMirrorButton));
        const QString url = offer.mirrorUrl;
        // Unlike the download button, the mirror leaves the dialog open whether or not the update
        // is forced.
        QObject::connect(mirror, &QPushButton::clicked, dialog, [url] {
            copyToClipboard(url);
            runDetached(openExternalUrl(url), "UPDATE");
        });
    }
    if (!offer.downloadUrl.isEmpty()) {
        QPushButton *open = dialog->addAction(velto::tr("upd_open_btn"), ModalDialog::ActionStyle::Filled);
        texts.append({open, "upd_open_btn"});
        open->setObjectName(QString::fromLatin1(kOpenButton));
        const QString url = offer.downloadUrl;
        const bool forced = offer.forced;
        QObject::connect(open, &QPushButton::clicked, dialog,
                         [guard, url, forced] { runDetached(downloadAndClose(guard, url, forced), "UPDATE"); });
    }
    const bool forced = offer.forced;
    const QString latest = offer.latestVersion;
    // The list captured here holds keys, not texts, so each run looks them up in the current
    // language. The keys are string literals, so their pointers stay valid. A new translated
    // button must be added to the list before this point, as the callback holds a copy.
    followLanguage(dialog, [dialog, forced, versionLine, latest, noUrl, texts] {
        if (forced)
            dialog->setTitle(velto::tr("upd_force_title"), QStringLiteral("warning"), Theme::colour(ThemeColour::Amber));
        else
            dialog->setTitle(velto::tr("upd_title"), QStringLiteral("update"), Theme::colour(ThemeColour::Blue));
        versionLine->setText(velto::tr("upd_ver_line", {{QStringLiteral("latest"), latest},
                                                        {QStringLiteral("cur"), AccountIdentity::kAppVersion}}));
        if (noUrl)
            noUrl->setText(velto::tr("upd_no_url"));
        for (const auto &[button, key] : texts) {
            button->setText(velto::tr(key));
            button->setAccessibleName(velto::tr(key));
        }
    });
    return dialog;
}

ModalDialog *UpdateDialog::show(const UpdateOffer &offer, QWidget *anyWidgetInWindow)
{
    ModalDialog *dialog = build(offer, anyWidgetInWindow);
    dialog->open();
    return dialog;
}

QCoro::Task<> UpdateDialog::checkForUpdateAndPrompt(QWidget *home, ControlPlaneApi controlPlane, VersionCheck &check)
{
    const MountedGuard mounted(home);
    // The check is given the mounted test as well. It is repeated after the wait because the home
    // widget may have closed meanwhile and must not become the dialog's parent then.
    const std::optional<UpdateOffer> offer = co_await check.checkOncePerRun(controlPlane, mounted.check());
    if (!offer || !mounted.isMounted())
        co_return;
    show(*offer, mounted.widget());
}

} // namespace velto
