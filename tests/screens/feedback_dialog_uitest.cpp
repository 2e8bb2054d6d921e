/*
 * Opens the feedback dialog from a settings page, as a user would, and checks its texts, its
 * layout and the reports it sends. A local development service receives those reports; through its
 * FeedbackApiState a test reads back what arrived or arranges a refusal beforehand. Each test
 * starts with openDialog, and those that send go on with type and submit, then wait for a snack or
 * a stored report, because the answer comes back through the event loop. Tests that open the
 * dialog in a loop must finish it and pop the settings page before the next round.
 */
#include "app/control_plane/account_identity.h"
#include "app/control_plane/error_report_state.h"
#include "app/core/text_table.h"
#include "app/platform/credential_store.h"
#include "app/screens/feedback_dialog.h"
#include "app/screens/settings_page.h"
#include "app/ui/chip.h"
#include "screens/dialog_checks.h"
#include "screens/screen_test_fixture.h"
#include "tools/dev_service/feedback_api.h"

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>

using namespace velto;
using namespace velto::testing;
using velto::dev::FeedbackApiState;

namespace {

// Keeps the service behind a pointer because it can't be built along with the fixture: it has to
// wait until ScreenTest::SetUp has run, and it has to go after the screen in TearDown.
class FeedbackDialogTest : public ScreenTest {
public:
    void SetUp() override
    {
        // Chosen before the base sets up, so that whatever the base builds already finds the
        // in-memory store.
        CredentialStore::useMemoryForTesting(true);
        ScreenTest::SetUp();
        // The local service needs the application object the screen test makes.
        service = std::make_unique<DevServiceFixture>();
    }
    void TearDown() override
    {
        // The reverse order of SetUp: the screen goes while the service it sends to still exists.
        ScreenTest::TearDown();
        service.reset();
    }

    DevServiceFixture &fixture() { return *service; }
    // A reference to the running service's own state, so a test can read the reports and also
    // assign to it. It holds only between SetUp and TearDown.
    FeedbackApiState &feedback() { return fixture().service().extension<FeedbackApiState>(); }

    // Pushes a new settings page and clicks its feedback entry. The first region is the one a
    // report carries: JP, HK gives region_code "JP", and an empty list gives "".
    FeedbackDialog *openDialog(QStringList regions = {QStringLiteral("JP"), QStringLiteral("HK")})
    {
        SettingsPageInputs in;
        in.errorReport = &services->errorReport();
        in.identity = &identity();
        in.selectedRegions = regions;
        in.routingMode = QStringLiteral("smart");
        page = new SettingsPage(in);
        push(page);
        click(find<QAbstractButton>(page, QStringLiteral("feedbackEntry")));
        // The cast gives null when the top overlay is some other dialog. The EXPECT records that
        // but doesn't end the test.
        auto *dialog = qobject_cast<FeedbackDialog *>(openOverlay());
        EXPECT_NE(dialog, nullptr);
        return dialog;
    }
    // Sends real key events, so the text passes through the field's key handling, unlike
    // setPlainText. Selecting everything first makes the new text replace the old instead of
    // adding to it.
    void type(FeedbackDialog *dialog, const QString &text)
    {
        auto *field = find<QPlainTextEdit>(dialog, QStringLiteral("feedbackDescription"));
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, text);
    }
    void submit(FeedbackDialog *dialog) { click(find<QPushButton>(dialog, QStringLiteral("feedbackSubmit"))); }

    static QStringList outsideViewport(FeedbackDialog *dialog, int *viewportWidth = nullptr)
    {
        return outsideDialogViewport(dialog, viewportWidth);
    }

    std::unique_ptr<DevServiceFixture> service;
    // The page of the latest openDialog; a loop that opens the dialog again overwrites it.
    SettingsPage *page = nullptr;
};

} // namespace

TEST_F(FeedbackDialogTest, StartsOnConnectWithTheSummaryAttached)
{
    FeedbackDialog *dialog = openDialog();
    EXPECT_EQ(dialog->feedbackCategory(), QStringLiteral("connect"));
    EXPECT_TRUE(find<Chip>(dialog, QStringLiteral("category_connect"))->isSelected());
    EXPECT_TRUE(find<QCheckBox>(dialog, QStringLiteral("feedbackAttach"))->isChecked());
    click(find<Chip>(dialog, QStringLiteral("category_speed")));
    // The second click on the chosen chip must not clear it: one category stays selected, and it
    // is still speed.
    click(find<Chip>(dialog, QStringLiteral("category_speed")));
    EXPECT_EQ(dialog->feedbackCategory(), QStringLiteral("speed"));
    EXPECT_TRUE(find<Chip>(dialog, QStringLiteral("category_speed"))->isSelected());
    EXPECT_FALSE(find<Chip>(dialog, QStringLiteral("category_connect"))->isSelected());
    EXPECT_EQ(unnamedControls(), QStringList{});
}

// The limit holds on both ways into the field, by key and by setting the text as a whole.
TEST_F(FeedbackDialogTest, FieldRefusesThe501stCharacter)
{
    FeedbackDialog *dialog = openDialog();
    auto *field = find<QPlainTextEdit>(dialog, QStringLiteral("feedbackDescription"));
    field->setPlainText(QString(500, QLatin1Char('a')));
    EXPECT_EQ(field->toPlainText().size(), 500);
    // The field is full with 500 characters, so this key must change nothing.
    QTest::keyClick(field, Qt::Key_B);
    EXPECT_EQ(field->toPlainText().size(), 500);
    // Text set in one go is cut rather than refused: 620 characters leave 500.
    field->setPlainText(QString(620, QLatin1Char('c')));
    EXPECT_EQ(field->toPlainText().size(), 500);
}

TEST_F(FeedbackDialogTest, TooShortDescriptionIsRefusedAndNothingSent)
{
    FeedbackDialog *dialog = openDialog();
    // Six characters as typed, but two once the spaces around them are gone, which is below the
    // minimum of 3.
    type(dialog, QStringLiteral("  ab  "));
    submit(dialog);
    ASSERT_TRUE(waitUntil([&] { return snackText() == QStringLiteral("Please enter at least 3 characters"); }));
    EXPECT_EQ(ModalOverlay::topmost(host()), dialog);
    EXPECT_TRUE(feedback().reports.isEmpty());
    // Looks at the request log as well as the stored reports: a request that the service had
    // turned down would leave no report but would show here.
    EXPECT_TRUE(fixture().service().requests(QStringLiteral("/api/v1/client/feedback")).isEmpty());
}

TEST_F(FeedbackDialogTest, AcceptedReportClosesTheDialogAndThanks)
{
    // Recording starts before the report is sent, so a message that comes and goes during the wait
    // still counts.
    auto snacks = recordSnacks();
    FeedbackDialog *dialog = openDialog();
    click(find<Chip>(dialog, QStringLiteral("category_routing")));
    type(dialog, QStringLiteral("  abc  "));
    submit(dialog);
    // Read straight after the click, without waiting: sending has to begin within the click
    // itself. With both buttons disabled, the report can't be sent twice or the dialog closed by
    // its button meanwhile.
    EXPECT_TRUE(dialog->isSending());
    EXPECT_FALSE(find<QPushButton>(dialog, QStringLiteral("feedbackSubmit"))->isEnabled());
    EXPECT_FALSE(find<QPushButton>(dialog, QStringLiteral("feedbackClose"))->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return snacks->contains(QStringLiteral("Anonymous report submitted. Thank you!")); },
                          std::chrono::seconds(10)));
    EXPECT_TRUE(noOverlay());
    ASSERT_EQ(feedback().reports.size(), 1);
    const Json body = feedback().reports[0].body;
    EXPECT_EQ(body["category"], "routing");
    // "  abc  " arrives trimmed, and its three characters are just enough to be accepted.
    EXPECT_EQ(body["description"], "abc");
    EXPECT_EQ(body["region_code"], "JP");
    // Checks only how the summary begins, since the rest depends on the state the error report is
    // in.
    EXPECT_TRUE(QString::fromStdString(body["log_excerpt"].get<std::string>()).startsWith(QStringLiteral("last_err=")));
    EXPECT_EQ(feedback().reports[0].language, QStringLiteral("en"));
}

// A missing region and an unticked box don't drop their keys from the body; both are expected
// there with an empty string.
TEST_F(FeedbackDialogTest, NoRegionsAndNoSummarySendEmptyTexts)
{
    auto snacks = recordSnacks();
    FeedbackDialog *dialog = openDialog({});
    click(find<QCheckBox>(dialog, QStringLiteral("feedbackAttach")));
    EXPECT_FALSE(dialog->attachLogs());
    type(dialog, QStringLiteral("slow"));
    submit(dialog);
    ASSERT_TRUE(waitUntil([&] { return feedback().reports.size() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(feedback().reports[0].body["region_code"], "");
    EXPECT_EQ(feedback().reports[0].body["log_excerpt"], "");
    ASSERT_TRUE(noOverlay());
}

// The failures as the settings page shows them; the dialog stays open with
// its text and can send again.
TEST_F(FeedbackDialogTest, FailuresKeepTheDialogOpen)
{
    // One failure to provoke. The arrange step gets the test as an argument, so the table's
    // functions need no captures, and what names the case in a failure message.
    struct Case {
        const char *what;
        std::function<void(FeedbackDialogTest &)> arrange;
        QString expected; // empty: only the prefix is checked
    };
    // The case that stops the endpoints has to stay last: nothing in the loop starts them again,
    // and resetting the API state doesn't concern them.
    const Case cases[] = {
        {"400 with detail", [](FeedbackDialogTest &t) { t.feedback().rejectWithDetail = QStringLiteral("too vague"); },
         QStringLiteral("Submission failed: Exception: too vague")},
        {"400 without JSON", [](FeedbackDialogTest &t) { t.feedback().rejectWithoutJson = true; },
         QStringLiteral("Submission failed: Exception: HTTP 400")},
        {"every endpoint down",
         [](FeedbackDialogTest &t) {
             // Both service addresses have to go, or the report could still get through on the
             // other one.
             for (int i = 0; i < 2; ++i)
                 t.fixture().service().stopEndpoint(t.fixture().base(i));
         },
         QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the case before arranged. Otherwise the "too vague" refusal of the first
        // case would still be set during the second.
        feedback() = FeedbackApiState{};
        c.arrange(*this);
        // A fresh recorder for each round, so that the first message in it belongs to this case.
        auto snacks = recordSnacks();
        FeedbackDialog *dialog = openDialog();
        type(dialog, QStringLiteral("it drops"));
        submit(dialog);
        ASSERT_TRUE(waitUntil([&] { return !snacks->isEmpty(); }, std::chrono::seconds(15)));
        const QString shown = snacks->first();
        // With no server answering, the wording comes from the network layer, so only the prefix
        // is fixed. An "HTTP " in it would mean that a status had come back after all.
        if (c.expected.isEmpty()) {
            EXPECT_TRUE(shown.startsWith(QStringLiteral("Submission failed: Exception: "))) << shown.toStdString();
            EXPECT_FALSE(shown.contains(QStringLiteral("HTTP "))) << shown.toStdString();
        } else {
            EXPECT_EQ(shown, c.expected);
        }
        EXPECT_EQ(ModalOverlay::topmost(host()), dialog);
        EXPECT_FALSE(dialog->isSending());
        EXPECT_TRUE(find<QPushButton>(dialog, QStringLiteral("feedbackSubmit"))->isEnabled());
        EXPECT_EQ(find<QPlainTextEdit>(dialog, QStringLiteral("feedbackDescription"))->toPlainText(),
                  QStringLiteral("it drops"));
        // Back to the starting point for the next case: dialog closed, message gone, settings page
        // popped. Depth 1 means that only the bottom page is left.
        dialog->finish();
        ASSERT_TRUE(noOverlay());
        root->snackBars()->expireCurrent();
        nav()->pop();
        ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 1; }));
    }
}

TEST_F(FeedbackDialogTest, ReportFinishesAfterATapOutsideAndStillThanks)
{
    auto snacks = recordSnacks();
    FeedbackDialog *dialog = openDialog();
    type(dialog, QStringLiteral("abc"));
    submit(dialog);
    // Called while the report is still on its way. The dialog isn't used after this; the thanks
    // and the stored report show that sending went on without it.
    dialog->dismiss();
    ASSERT_TRUE(waitUntil([&] { return snacks->contains(QStringLiteral("Anonymous report submitted. Thank you!")); },
                          std::chrono::seconds(10)));
    EXPECT_EQ(feedback().reports.size(), 1);
}

// At the default window the card leaves a 324-px viewport: the chips wrap
// between them (never inside one), the check box text wraps, the counter
// stays on the card; in a wide window the content is 360 wide.
TEST_F(FeedbackDialogTest, ContentFitsTheCardInEveryLanguage)
{
    for (const QString &lang : allLanguages()) {
        SCOPED_TRACE(lang.toStdString());
        // Set before the dialog is made, so it is built in this language from the start. Switching
        // under an open dialog is a test of its own below.
        locale().setLanguageChoiceSilently(lang);
        window->resize(Theme::kWindowDefault);
        FeedbackDialog *dialog = openDialog();
        int viewportWidth = 0;
        EXPECT_EQ(outsideViewport(dialog, &viewportWidth), QStringList{});
        EXPECT_LE(viewportWidth, 324);
        // Chips may move to another row as a whole, but a label broken inside its chip would give
        // more than one line here.
        for (Chip *chip : dialog->findChildren<Chip *>())
            EXPECT_EQ(chip->visibleLines().size(), 1) << chip->text().toStdString();
        auto *counter = find<QLabel>(dialog, QStringLiteral("feedbackCounter"));
        ASSERT_NE(counter, nullptr);
        EXPECT_TRUE(counter->isVisible());
        EXPECT_EQ(counter->text(), QStringLiteral("0/500"));
        // A label narrower than its own text would cut off the counter.
        EXPECT_GE(counter->width(), counter->fontMetrics().horizontalAdvance(counter->text()));
        auto *attach = find<QLabel>(dialog, QStringLiteral("feedbackAttachText"));
        ASSERT_NE(attach, nullptr);
        EXPECT_EQ(attach->text(), velto::trIn(lang, "fb_attach_logs"));
        // The text needs this much height at the width it was given; less would hide its last
        // wrapped line.
        EXPECT_GE(attach->height(), attach->heightForWidth(attach->width()));
        dialog->finish();
        ASSERT_TRUE(noOverlay());
        nav()->pop();
        ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 1; }));
    }
    window->resize(900, 760);
    FeedbackDialog *dialog = openDialog();
    int viewportWidth = 0;
    EXPECT_EQ(outsideViewport(dialog, &viewportWidth), QStringList{});
    EXPECT_LE(viewportWidth, FeedbackDialog::kContentWidth);
    // Leaves up to 20 px for what the card takes from the content width: at 360, anything from 340
    // to 360 passes.
    EXPECT_GE(viewportWidth, FeedbackDialog::kContentWidth - 20);
}

// A language change while the dialog is open: every text follows, what was
// typed and chosen stays.
TEST_F(FeedbackDialogTest, LanguageChangeRerendersTheOpenDialog)
{
    FeedbackDialog *dialog = openDialog();
    type(dialog, QStringLiteral("drops at night"));
    click(find<Chip>(dialog, QStringLiteral("category_payment")));
    // The announcing call, unlike the silent one in the loops, because the dialog already on
    // screen has to hear of the change.
    locale().setLanguageChoice(QStringLiteral("ja"));
    const QString ja = QStringLiteral("ja");
    // Waits for the title alone. The other texts are then read at once, so they must have changed
    // by the time the title has.
    ASSERT_TRUE(waitUntil([&] { return dialog->titleLabel()->text() == velto::trIn(ja, "fb_title"); }));
    ASSERT_EQ(ModalOverlay::topmost(host()), dialog);
    EXPECT_EQ(dialog->titleLabel()->text(), velto::trIn(ja, "fb_title"));
    EXPECT_EQ(find<Chip>(dialog, QStringLiteral("category_speed"))->text(), velto::trIn(ja, "fb_cat_speed"));
    EXPECT_EQ(find<QLabel>(dialog, QStringLiteral("feedbackAttachText"))->text(), velto::trIn(ja, "fb_attach_logs"));
    EXPECT_EQ(find<QPlainTextEdit>(dialog, QStringLiteral("feedbackDescription"))->placeholderText(),
              velto::trIn(ja, "fb_desc_hint"));
    EXPECT_EQ(find<QPushButton>(dialog, QStringLiteral("feedbackSubmit"))->text(), velto::trIn(ja, "fb_submit"));
    EXPECT_EQ(find<QPushButton>(dialog, QStringLiteral("feedbackClose"))->text(), velto::trIn(ja, "close"));
    EXPECT_EQ(find<QPlainTextEdit>(dialog, QStringLiteral("feedbackDescription"))->toPlainText(),
              QStringLiteral("drops at night"));
    EXPECT_EQ(dialog->feedbackCategory(), QStringLiteral("payment"));
    EXPECT_EQ(outsideViewport(dialog), QStringList{});
    shoot(QStringLiteral("feedback_dialog_after_switch_ja"));
}

// Takes one picture for each language, with the language code ending its name, as in
// feedback_dialog_ja. The typed sample puts text in the field.
TEST_F(FeedbackDialogTest, ScreenshotsInEveryLanguage)
{
    for (const QString &lang : allLanguages()) {
        locale().setLanguageChoiceSilently(lang);
        FeedbackDialog *dialog = openDialog();
        type(dialog, QStringLiteral("Route to JP drops at night"));
        shoot(QStringLiteral("feedback_dialog_") + lang);
        dialog->finish();
        ASSERT_TRUE(noOverlay());
        nav()->pop();
        ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 1; }));
    }
}
