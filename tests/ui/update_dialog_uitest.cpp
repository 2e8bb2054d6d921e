/*
 * Drives the update dialog over the home screen and checks its buttons, link helpers, texts,
 * clipboard use and closing behaviour. A test builds an offer, shows it through the fixture, which
 * waits until the dialog is fully open, then clicks or presses keys and compares the clipboard and
 * the recorded launches with what it expects. One fixture window carries the dialogs, and open
 * state is read from its topmost overlay, so a dialog has to be gone before the next one is shown.
 * The last two tests take an offer from a local service and save screenshots per language.
 */
#include "app/control_plane/version_check.h"
#include "app/core/locale_controller.h"
#include "app/core/text_table.h"
#include "app/home/update_dialog.h"
#include "app/ui/modal_dialog.h"
#include "app/shell/root_app.h"
#include "app/ui/snack_bar.h"
#include "app/ui/theme.h"
#include "screens/screen_test_fixture.h"
#include "support/fake_command.h"
#include "tools/dev_service/version_api.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace velto;
using velto::testing::FakeCommand;
using velto::testing::runTask;
using velto::testing::spinEventLoop;
using velto::testing::waitUntil;

namespace {

const QString kDownload = QStringLiteral("https://downloads.velto.example/Velto-1.2.0.dmg");
const QString kMirror = QStringLiteral("https://mirror.velto.example/Velto-1.2.0.dmg");

// Version, changelog and checksum are fixed, so tests differ only in the forced flag and the two
// links. An empty string stands for a link the offer doesn't have.
UpdateOffer offer(bool forced, QString download, QString mirror)
{
    UpdateOffer o;
    o.latestVersion = QStringLiteral("1.2.0");
    o.forced = forced;
    o.downloadUrl = std::move(download);
    o.mirrorUrl = std::move(mirror);
    o.changelog = QStringLiteral("Faster connects.\nFixes for reconnecting after sleep.");
    o.sha256 = QStringLiteral("9f2c4d0e7b1a5c3e8d6f4a2b0c9e7d5f3a1b8c6e4d2f0a9b7c5e3d1f8a6b4c2e");
    return o;
}

class UpdateDialogTest : public velto::testing::ScreenTest {
protected:
    UpdateDialogTest() : ScreenTest(HomeBehind::Quiet) {}
    void SetUp() override
    {
        ScreenTest::SetUp();
        // A launch of "open" is recorded by the fake, which lets opened() read back the arguments.
        fake.install(QStringLiteral("open"));
        // The clipboard belongs to the whole application, so text left by an earlier test could
        // satisfy a later check.
        QGuiApplication::clipboard()->clear();
    }

    // Returns once progress() has reached 1.0, so clicks and width checks meet a fully opened
    // dialog. A timeout is a non-fatal failure, and the pointer is still returned.
    ModalDialog *show(const UpdateOffer &o)
    {
        ModalDialog *dialog = UpdateDialog::show(o, root->homeScreen());
        EXPECT_TRUE(waitUntil([dialog] { return dialog->progress() >= 1.0; }));
        return dialog;
    }
    static QStringList buttonNames(ModalDialog *dialog)
    {
        QStringList names;
        for (auto *b : dialog->actions())
            names << b->objectName();
        return names;
    }
    // The link helpers under the text, in their order.
    static QStringList linkNames(ModalDialog *dialog)
    {
        QStringList names;
        // A missing container and a container without buttons both give an empty list. Taking
        // direct children only keeps buttons nested deeper out of the order check.
        if (auto *links = dialog->findChild<QWidget *>(QStringLiteral("updLinks")))
            for (auto *b : links->findChildren<QPushButton *>(Qt::FindDirectChildrenOnly))
                names << b->objectName();
        return names;
    }
    static QPushButton *button(ModalDialog *dialog, const char *name)
    {
        // Gives null when there is no such child, so callers must show an offer that yields the
        // button.
        return dialog->findChild<QPushButton *>(QString::fromLatin1(name));
    }
    // One entry per launch, holding its complete argument list. Comparing with a single
    // one-element list therefore proves one launch with the link as its sole argument.
    QList<QStringList> opened() const
    {
        QList<QStringList> out;
        for (const auto &call : fake.calls(QStringLiteral("open")))
            out << call.arguments;
        return out;
    }
    // Compares addresses without reading the dialog, so it can be asked after a click that may
    // have closed it.
    bool isOpen(ModalDialog *dialog) const { return ModalOverlay::topmost(window.get()) == dialog; }
    // The click goes to the overlay widget itself, 4 pixels in from its top left corner, and
    // relies on the visible panel not reaching that far.
    void tapOutside(ModalDialog *dialog) { QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(4, 4)); }

    FakeCommand fake;
};

} // namespace

TEST_F(UpdateDialogTest, ButtonsFollowForcedMirrorAndDownload)
{
    // A row pairs the three inputs with the expected names in order. The forced flag removes
    // "later", an empty download link removes both "open" and "copy", and an empty mirror link
    // removes "mirror". So "forced, mirror only" has no action button but still one link helper.
    struct Case {
        const char *what;
        bool forced;
        QString download;
        QString mirror;
        QStringList buttons;
        QStringList links;
    };
    const QString later = QString::fromLatin1(UpdateDialog::kLaterButton);
    const QString copy = QString::fromLatin1(UpdateDialog::kCopyButton);
    const QString mirror = QString::fromLatin1(UpdateDialog::kMirrorButton);
    const QString open = QString::fromLatin1(UpdateDialog::kOpenButton);
    const std::vector<Case> cases = {
        {"everything", false, kDownload, kMirror, {later, open}, {copy, mirror}},
        {"no mirror", false, kDownload, {}, {later, open}, {copy}},
        {"no links", false, {}, {}, {later}, {}},
        {"forced with everything", true, kDownload, kMirror, {open}, {copy, mirror}},
        {"forced, mirror only", true, {}, kMirror, {}, {mirror}},
        {"forced, nothing", true, {}, {}, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ModalDialog *dialog = show(offer(c.forced, c.download, c.mirror));
        EXPECT_EQ(buttonNames(dialog), c.buttons);
        EXPECT_EQ(linkNames(dialog), c.links);
        EXPECT_EQ(dialog->titleLabel()->text(), c.forced ? QStringLiteral("Update Required") : QStringLiteral("Update Available"));
        EXPECT_EQ(dialog->titleIcon()->property("velto_icon").toString(),
                  c.forced ? QStringLiteral("warning") : QStringLiteral("update"));
        EXPECT_EQ(dialog->isDismissible(), !c.forced);
        auto *noUrl = dialog->findChild<QLabel *>(QStringLiteral("updNoUrl"));
        // The label depends on the download link alone: it must be there in the "forced, mirror
        // only" row even though a mirror exists.
        EXPECT_EQ(noUrl != nullptr, c.download.isEmpty());
        EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("updVersionLine"))->text(),
                  QStringLiteral("Latest: v1.2.0 (Current: v1.1.142)"));
        // Calling last() on an empty list is not allowed, and two rows expect no buttons.
        if (!c.buttons.isEmpty()) {
            EXPECT_EQ(dialog->actions().last()->objectName(), c.buttons.last());
        }
        // Closed from code because forced rows can't be dismissed by the user. The wait lets the
        // next row start without an overlay.
        dialog->finish();
        ASSERT_TRUE(waitUntil([&] { return ModalOverlay::topmost(window.get()) == nullptr; }));
    }
}

TEST_F(UpdateDialogTest, ForcedDialogWithoutButtonsCannotBeDismissed)
{
    ModalDialog *dialog = show(offer(true, {}, {}));
    tapOutside(dialog);
    QTest::keyClick(window.get(), Qt::Key_Escape);
    // A close might only be queued by the click or the key. Running the event loop for 50 ms gives
    // it time to take effect; an immediate check could pass too early.
    spinEventLoop(std::chrono::milliseconds(50));
    EXPECT_TRUE(isOpen(dialog));
}

TEST_F(UpdateDialogTest, LaterAndATapOutsideCloseAnOrdinaryUpdate)
{
    ModalDialog *dialog = show(offer(false, kDownload, kMirror));
    // Becomes null when the dialog is destroyed, so the wait below covers its deletion and not
    // just its leaving the top.
    QPointer<ModalDialog> alive(dialog);
    tapOutside(dialog);
    EXPECT_TRUE(waitUntil([&] { return alive.isNull(); }));

    dialog = show(offer(false, kDownload, kMirror));
    QTest::mouseClick(button(dialog, UpdateDialog::kLaterButton), Qt::LeftButton);
    // Checked without waiting: the Later click has to take the dialog off the top before
    // mouseClick returns.
    EXPECT_FALSE(isOpen(dialog));
    EXPECT_TRUE(opened().isEmpty());
}

TEST_F(UpdateDialogTest, CopyPutsTheLinkOnTheClipboardWithASnackBarAndStays)
{
    ModalDialog *dialog = show(offer(false, kDownload, kMirror));
    QTest::mouseClick(button(dialog, UpdateDialog::kCopyButton), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), kDownload);
    EXPECT_EQ(root->snackBars()->currentText(), QStringLiteral("Download link copied"));
    // Read just after the click, so the bar's full display time must exceed 3500 by at least the
    // time already spent.
    EXPECT_GT(root->snackBars()->remaining().count(), 3500);
    EXPECT_TRUE(isOpen(dialog));
    EXPECT_TRUE(opened().isEmpty());
}

TEST_F(UpdateDialogTest, MirrorCopiesAndOpensAndNeverCloses)
{
    for (const bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "forced" : "ordinary");
        // Without this the second pass would find the first pass's launch and end its wait at
        // once.
        fake.clearCalls();
        // The ordinary pass offers both links and so proves that the button uses the mirror, not
        // the download link. The forced pass has the mirror alone.
        ModalDialog *dialog = show(offer(forced, forced ? QString() : kDownload, kMirror));
        QTest::mouseClick(button(dialog, UpdateDialog::kMirrorButton), Qt::LeftButton);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), kMirror);
        ASSERT_TRUE(waitUntil([&] { return !opened().isEmpty(); }));
        EXPECT_EQ(opened(), QList<QStringList>{QStringList{kMirror}});
        spinEventLoop(std::chrono::milliseconds(50));
        EXPECT_TRUE(isOpen(dialog));
        dialog->finish();
        ASSERT_TRUE(waitUntil([&] { return ModalOverlay::topmost(window.get()) == nullptr; }));
    }
}

TEST_F(UpdateDialogTest, DownloadOpensTheLinkThenClosesUnlessForced)
{
    ModalDialog *dialog = show(offer(false, kDownload, {}));
    QPointer<ModalDialog> alive(dialog);
    QTest::mouseClick(button(dialog, UpdateDialog::kOpenButton), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), kDownload);
    ASSERT_TRUE(waitUntil([&] { return alive.isNull(); }));
    // There is no separate wait for the launch, so it has to be recorded by the time the dialog is
    // destroyed.
    EXPECT_EQ(opened(), QList<QStringList>{QStringList{kDownload}});

    fake.clearCalls();
    ModalDialog *forced = show(offer(true, kDownload, {}));
    QTest::mouseClick(button(forced, UpdateDialog::kOpenButton), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !opened().isEmpty(); }));
    // The launch has already been seen; the extra 100 ms would expose a close that follows it.
    spinEventLoop(std::chrono::milliseconds(100));
    EXPECT_TRUE(isOpen(forced));
}

TEST_F(UpdateDialogTest, DownloadLinkWithAnAmpersandIsCopiedButNotOpened)
{
    const QString link = QStringLiteral("https://downloads.velto.example/get?v=1.2.0&os=macos");
    ModalDialog *dialog = show(offer(false, link, {}));
    QPointer<ModalDialog> alive(dialog);
    QTest::mouseClick(button(dialog, UpdateDialog::kOpenButton), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
    // The dialog closes as for other links. Waiting for that first gives a launch time to show up
    // before the check that there was none.
    ASSERT_TRUE(waitUntil([&] { return alive.isNull(); }));
    EXPECT_TRUE(opened().isEmpty());
}

// The home screen's entry point against the local service: an update shows
// the dialog once; the next call asks nothing.
TEST_F(UpdateDialogTest, CheckAndPromptShowsTheServicesOfferOncePerRun)
{
    velto::testing::DevServiceFixture service;
    // A forced offer makes the dialog non-dismissible, which shows below that the service's flag
    // reached it.
    service.service().extension<dev::VersionApiState>().offer = dev::VersionApiState::Offer::Forced;
    VersionCheck check;
    runTask(UpdateDialog::checkForUpdateAndPrompt(root->homeScreen(), service.controlPlane(), check));
    auto *dialog = qobject_cast<ModalDialog *>(ModalOverlay::topmost(window.get()));
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->isDismissible());
    dialog->finish();
    ASSERT_TRUE(waitUntil([&] { return ModalOverlay::topmost(window.get()) == nullptr; }));

    runTask(UpdateDialog::checkForUpdateAndPrompt(root->homeScreen(), service.controlPlane(), check));
    EXPECT_EQ(ModalOverlay::topmost(window.get()), nullptr);
    // One recorded request proves that the second call stopped before the network, instead of
    // fetching an offer and not showing it.
    EXPECT_EQ(service.service().requests(QStringLiteral("/api/v1/client/version")).size(), 1);
}

TEST_F(UpdateDialogTest, ScreenshotsInEveryLanguage)
{
    const QString dir = QStringLiteral(VELTO_BUILD_DIR "/screenshots");
    // Saving an image doesn't create missing directories, so the grab below would fail without
    // this.
    QDir().mkpath(dir);
    for (const char *lang : {"zh_CN", "zh_TW", "en", "ja"}) {
        SCOPED_TRACE(lang);
        // Set before the dialog is built, so that its texts and button widths come from this
        // language.
        locale().setLanguageChoiceSilently(QString::fromLatin1(lang));
        for (const bool forced : {false, true}) {
            ModalDialog *dialog = show(offer(forced, kDownload, kMirror));
            // A button narrower than its size hint would cut off its label in languages with
            // longer words.
            for (auto *b : dialog->actions())
                EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
            // Getting the key itself back would mean that no text was found for it.
            EXPECT_FALSE(velto::tr("upd_title") == QStringLiteral("upd_title"));
            // Gives names such as update_dialog_ja.png and update_dialog_ja_forced.png, so the
            // eight images don't overwrite each other.
            EXPECT_TRUE(window->grab().save(dir + QStringLiteral("/update_dialog_%1%2.png")
                                                      .arg(QString::fromLatin1(lang),
                                                           forced ? QStringLiteral("_forced") : QString())));
            dialog->finish();
            ASSERT_TRUE(waitUntil([&] { return ModalOverlay::topmost(window.get()) == nullptr; }));
        }
    }
}
