/*
 * Builds the settings page out of tiles and runs what a tap on them starts. The page keeps working
 * copies of the regions, routing mode and app rules; an operation opens a sheet or a sub-page,
 * writes the chosen value into its copy, redraws with rebuild() and then calls the matching
 * callback. Tiles take their texts when they are built, so a change shows by replacing the whole
 * body and not by updating a tile. Many operations are coroutines that may outlast the page, so
 * after a wait they look at a QPointer to it before touching members.
 */
#include "app/screens/settings_page.h"

#include "app/control_plane/account_identity.h"
#include "app/core/locale_controller.h"
#include "app/core/text_table.h"
#include "app/platform/detached.h"
#include "app/platform/log.h"
#include "app/screens/about_dialog.h"
#include "app/screens/account_entry.h"
#include "app/screens/diagnostics_dialog.h"
#include "app/screens/feedback_dialog.h"
#include "app/ui/fit_label.h"
#include "app/ui/live_text.h"
#include "app/screens/logo_spot.h"
#include "app/screens/tinted_card.h"
#include "app/ui/light_page_frame.h"
#include "app/ui/title_bar.h"
#include "app/screens/region_picker_page.h"
#include "app/screens/routing_rules_page.h"
#include "app/ui/action_tile.h"
#include "app/ui/bottom_sheet.h"
#include "app/ui/icon_font.h"
#include "app/ui/mounted_guard.h"
#include "app/ui/navigator.h"
#include "app/ui/snack_bar.h"
#include "app/ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velto {

const QString SettingsPage::kDefaultAccountRegion = QStringLiteral("HK");

namespace {

// Holds the one opener shared by all settings pages. Being a function-local static, it is built on
// first use, so it can be set before a page exists and whatever the order in which other files
// initialise their globals. It is returned by reference so that the setter can overwrite it.
SettingsPage::SubscriptionsOpener &subscriptionsOpener()
{
    static SettingsPage::SubscriptionsOpener opener;
    return opener;
}

// A choice of a radio sheet: its value, and its label and subtitle as text
// keys (or a fixed label, the same in every language).
struct Choice {
    // Besides being handed to the tap handler, the value is compared with the marked one and
    // becomes the tile's object name, as in "choice_en".
    QString value;
    // When this is null, label() falls back to fixedLabel. The key is stored, not the translated
    // text, so that asking again after a language change gives the new wording.
    const char *labelKey = nullptr;
    QString fixedLabel;
    const char *subtitleKey = nullptr;

    QString label() const { return labelKey ? velto::tr(labelKey) : fixedLabel; }
    QString subtitle() const { return subtitleKey ? velto::tr(subtitleKey) : QString(); }
};

// Used both to make the logo and to compute the account tile's height, so the two must stay the
// same number.
constexpr int kLogoPx = 34;

// A row of the grouped settings card: the tile's content without a card of
// its own (the group draws one), a highlight while pressed or hovered and a
// line while it has the focus.
class GroupRow : public ActionTile {
public:
    using ActionTile::ActionTile;

protected:
    // Leaves out the base class's painting, as the group card supplies the background. Text colour
    // is laid over the row at 8 % while it is pressed and at 3 % when the pointer is merely over
    // it.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (isDown() || underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(Theme::withAlpha(Theme::text(), isDown() ? 0.08 : 0.03));
            p.drawRect(rect());
        }
        if (hasFocus()) {
            p.setPen(QPen(colour(), 2));
            p.setBrush(Qt::NoBrush);
            // The 2-px pen is centred on its path, so the rectangle is pulled in by 1 px: the line
            // then covers pixels 0 to 2 and is not cut off at the row's edge.
            p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), Theme::kButtonRadius, Theme::kButtonRadius);
        }
    }
};

// The account card: the app logo stands where a tile's icon would.
class AccountTile : public ActionTile {
public:
    explicit AccountTile(QWidget *parent) : ActionTile(parent)
    {
        setIconName(QString());
        // replaceWidget() hands back the layout item it took out, which the caller then owns; the
        // delete frees that item and not the old icon widget. If the layout does not start with a
        // widget, nothing is swapped.
        m_logo = makeLogoSpot(this, kLogoPx);
        // In the icon's place, so the trailing widgets stay at the end.
        if (QLayout *row = layout(); row && row->count() > 0 && row->itemAt(0)->widget())
            delete row->replaceWidget(row->itemAt(0)->widget(), m_logo);
    }
    QWidget *logo() const { return m_logo; }
    // The text has less room than the tile is wide, so the base is asked about the width left
    // beside the logo: at width 300 with spacing 12 that is 300 - 34 - 12 = 254. The result is at
    // least the logo plus the vertical margins, so with margins of 10 and 10 a one-line tile still
    // gets 54.
    int heightForWidth(int width) const override
    {
        const int spacing = layout() ? layout()->spacing() : 0;
        const QMargins m = layout() ? layout()->contentsMargins() : QMargins();
        return std::max(ActionTile::heightForWidth(width - kLogoPx - spacing), kLogoPx + m.top() + m.bottom());
    }

private:
    QWidget *m_logo = nullptr;
};

// A QFrame without a frame shape draws nothing itself, so the line is its 1-px background filled
// with the palette's Window colour. Without autoFillBackground it would not show.
QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setObjectName(QStringLiteral("groupDivider"));
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette pal = line->palette();
    pal.setColor(QPalette::Window, Theme::divider());
    line->setPalette(pal);
    return line;
}

// A white 12-px card holding `tiles` one under another, divided by lines.
TintedCard *groupCard(QWidget *parent, const char *objectName, const QList<ActionTile *> &tiles)
{
    // The tiles may arrive with another parent; they end up as children of the card, which then
    // owns them.
    auto *card = new TintedCard(parent);
    card->setObjectName(QString::fromLatin1(objectName));
    card->setContentsMargins(0, 4, 0, 4);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // A line goes before each tile but the first, so five tiles get four lines and none at the top
    // or bottom edge.
    for (int i = 0; i < tiles.size(); ++i) {
        if (i > 0) {
            auto *line = divider(card);
            line->setContentsMargins(0, 0, 0, 0);
            auto *indent = new QHBoxLayout;
            // The left margin spans the padding and the icon's width plus 12 px, so the line
            // starts beyond the icons.
            indent->setContentsMargins(Theme::kPad + Theme::kIconPx + 12, 0, 0, 0);
            indent->addWidget(line);
            column->addLayout(indent);
        }
        tiles[i]->setParent(card);
        column->addWidget(tiles[i]);
    }
    return card;
}

QLabel *chevron(QWidget *parent)
{
    auto *label = new QLabel(parent);
    // The pixmap is drawn for the parent's pixel ratio at this moment, while the label's fixed
    // size is in logical pixels.
    label->setPixmap(iconPixmap(QStringLiteral("chevron_right"), Theme::kIconPx, Theme::secondaryText(),
                                parent->devicePixelRatioF()));
    label->setFixedSize(Theme::kIconPx, Theme::kIconPx);
    return label;
}

// Fills in a tile the caller has made and returns the same pointer, so that a GroupRow, an
// AccountTile or a plain ActionTile can all be set up in one expression.
ActionTile *entryTile(ActionTile *tile, const char *objectName, const QString &icon, const QString &title,
                      const QString &subtitle)
{
    tile->setObjectName(QString::fromLatin1(objectName));
    tile->setSurface(Surface::Light);
    tile->setColour(Theme::colour(ThemeColour::Blue));
    tile->setIconName(icon);
    tile->setTitle(title);
    tile->setDescription(subtitle);
    return tile;
}

QString modeName(const QString &mode)
{
    if (mode == QLatin1String("global"))
        return velto::tr("mode_global");
    if (mode == QLatin1String("direct"))
        return velto::tr("mode_direct");
    // Every value other than "global" and "direct" lands here, an empty or unknown one included,
    // so the entry has a mode name to show in all cases.
    return velto::tr("mode_smart");
}

// A radio sheet on the dark surface: a heading and one tile per choice, the
// marked one selected. Taps go to `onChoice`. Its texts follow the language
// while it is open.
BottomSheet *choiceSheet(QWidget *context, const char *objectName, const char *headingKey,
                         const QList<Choice> &choices, const QString &marked,
                         const std::function<void(BottomSheet *, QString)> &onChoice)
{
    // The sheet does not close itself on a tap. The handler gets the sheet along with the value
    // and decides whether to call finish() on it.
    auto *sheet = new BottomSheet(context);
    sheet->setObjectName(QString::fromLatin1(objectName));
    auto *title = new FitLabel;
    title->setObjectName(QStringLiteral("sheetHeading"));
    title->setFont(Theme::font(TextRole::Title));
    title->setMinimumHeight(1);
    sheet->setContent(title);
    // Pairs each tile with its choice so that the texts can be looked up again later.
    QList<QPair<ActionTile *, Choice>> tiles;
    for (const Choice &choice : choices) {
        auto *tile = new ActionTile;
        tile->setObjectName(QStringLiteral("choice_") + choice.value);
        tile->setIconName(QString());
        tile->setSurface(Surface::Dark);
        tile->setColour(Theme::colour(ThemeColour::Blue, Surface::Dark));
        tile->setShowsSelectionMark(true);
        // A marked value that equals none of the choices leaves all tiles unselected.
        tile->setSelected(choice.value == marked);
        const QString value = choice.value;
        // The sheet is the connection's context, so the handler goes when the sheet does. onChoice
        // is captured by copy because the reference parameter is gone by the time a tap arrives.
        QObject::connect(tile, &ActionTile::clicked, sheet, [sheet, value, onChoice] { onChoice(sheet, value); });
        sheet->setContent(tile);
        tiles.append({tile, choice});
    }
    // The heading and the tile texts are set nowhere else. The closure holds plain pointers to
    // these widgets, so it must not run after the sheet has been destroyed.
    followLanguage(sheet, [title, tiles, headingKey] {
        title->setText(velto::tr(headingKey));
        for (const auto &[tile, choice] : tiles) {
            tile->setTitle(choice.label());
            tile->setDescription(choice.subtitle());
        }
    });
    sheet->open();
    return sheet;
}

// Built outside any co_await expression (GCC 12 may destroy a closure made
// inside one twice).
std::function<void()> rebuildWhileMounted(QPointer<SettingsPage> page)
{
    // The page is held by QPointer because these closures are kept by others, a signal connection
    // and the account dialog, and may be called when the page is gone or no longer mounted.
    return [page] {
        if (page && MountedGuard(page.data()).isMounted())
            page->rebuild();
    };
}

// The choice of the controller whose language the interface is read in.
QString languageChoiceInForce()
{
    // Without a controller the answer is "system", which is also a value in the language sheet, so
    // one tile is still marked.
    const LocaleController *locale = LocaleController::inForce();
    return locale ? locale->languageChoice() : QStringLiteral("system");
}

// The parameters are taken by value because the coroutine runs detached from the tap that started
// it, and references into the caller would dangle after the first suspension. The language is set
// before the rebuild, since the new tiles read their texts while being built. Page and sheet are
// checked separately, as either can go away during the wait.
QCoro::Task<> chooseLanguage(QPointer<SettingsPage> page, QPointer<BottomSheet> sheet, QString value)
{
    if (LocaleController *locale = LocaleController::inForce())
        co_await setAppLocale(*locale, value);
    if (page && MountedGuard(page.data()).isMounted())
        page->rebuild();
    // The sheet may have been dismissed while the language was being set; one that is already
    // closing must not be finished a second time.
    if (sheet && !sheet->isClosing())
        sheet->finish(QVariant(value));
}

} // namespace

// The working copies are read from m_inputs, not from the parameter, which has been moved from by
// then. This relies on m_inputs being declared before them in the class, as members are
// initialised in declaration order.
SettingsPage::SettingsPage(SettingsPageInputs inputs, QWidget *parent)
    : QWidget(parent)
    , m_inputs(std::move(inputs))
    , m_workingRegions(m_inputs.selectedRegions)
    , m_workingMode(m_inputs.routingMode)
    , m_workingRules(m_inputs.appRules)
{
    setObjectName(QStringLiteral("settingsPage"));
    const LightPageFrame frame = LightPageFrame::build(this);
    m_layout = frame.column;
    m_header = frame.titleBar;
    // Needs m_layout and m_header, so it has to follow the frame set-up.
    rebuild();
    // The account card shows whether the identity could be loaded.
    connect(&m_inputs.identity->loadStatus(), &IdentityLoadStatus::changed, this, rebuildWhileMounted(this));
}

void SettingsPage::setSubscriptionsOpener(SubscriptionsOpener opener)
{
    // Replaces the opener for all pages, open ones included, since it is looked up at the moment
    // of the tap. An empty function turns the entry off.
    subscriptionsOpener() = std::move(opener);
}

// A language is named in its own script whatever the interface language, so that its readers can
// find it. Anything unlisted, "system" among it, gets the translated system label.
QString SettingsPage::languageName(const QString &choice)
{
    if (choice == QLatin1String("zh_CN"))
        return QStringLiteral("简体中文");
    if (choice == QLatin1String("zh_TW"))
        return QStringLiteral("繁體中文");
    if (choice == QLatin1String("en"))
        return QStringLiteral("English");
    if (choice == QLatin1String("ja"))
        return QStringLiteral("日本語");
    return velto::tr("lang_system");
}

// The title bar is kept and given its new text, while the body is thrown away and built afresh.
// Pointers to tiles must therefore not be held across a call.
void SettingsPage::rebuild()
{
    m_header->setTitle(velto::tr("settings"));
    m_header->retranslate();
    if (m_body) {
        m_layout->removeWidget(m_body);
        m_body->hide();
        // Detached at once, so lookups find only the new entries; deleted
        // later, as the tap that led here may come from inside it.
        m_body->setParent(nullptr);
        m_body->deleteLater();
    }
    // Reads the working copies, the identity and the current language, so these must be up to date
    // before this point.
    m_body = buildBody();
    m_layout->addWidget(m_body, 1);
}

QWidget *SettingsPage::buildBody()
{
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("settingsBody"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(Theme::kPad, Theme::kPadSmall, Theme::kPad, Theme::kPad);
    column->setSpacing(Theme::kPad - 4);

    const AccountIdentity &identity = *m_inputs.identity;
    auto *accountTile = new AccountTile(content);
    // The icon name is empty because the logo takes that place. After a failed load the subtitle
    // says so instead of giving a balance; otherwise the balance has two decimals, so 12.5 reads
    // 12.50.
    auto *account = entryTile(accountTile, "accountCard", QString(),
                              velto::tr("acct_card_title", {{QStringLiteral("id"), keepTogether(identity.shortIdentityLabel())}}),
                              identity.loadStatus().failed()
                                  ? velto::tr("acct_card_load_failed")
                                  : velto::tr("acct_card_sub", {{QStringLiteral("credits"),
                                                                 QString::number(identity.creditBalance(), 'f', 2)}}));
    auto *key = new QLabel(account);
    key->setPixmap(iconPixmap(QStringLiteral("vpn_key"), Theme::kIconPx, Theme::colour(ThemeColour::Amber),
                              devicePixelRatioF()));
    account->setTrailingWidget(key);
    // A click handler cannot wait for a coroutine, so the operation is handed to runDetached and
    // the handler returns at once.
    connect(account, &ActionTile::clicked, this, [this] { runDetached(openAccountCard(), "SETTINGS"); });
    column->addWidget(account);

    // With HK and JP selected the subtitle's list reads "HK · JP"; with no regions it is empty.
    const QString list = m_workingRegions.join(QStringLiteral(" · "));
    // One row of the settings card. The name becomes the tile's object name, and the action is
    // connected straight to its click.
    struct Entry {
        const char *name;
        const char *icon;
        QString title;
        QString subtitle;
        std::function<void()> action;
    };
    // The rows appear in this order. Titles and subtitles are worked out here, on each build, so
    // counts such as the number of rules match the working copies.
    const QList<Entry> entries = {
        {"languageEntry", "translate", velto::tr("language"), languageName(languageChoiceInForce()),
         [this] { runDetached(showLanguageSheet(), "SETTINGS"); }},
        {"routingModeEntry", "alt_route", velto::tr("routing_mode"),
         velto::tr("current_mode", {{QStringLiteral("mode"), modeName(m_workingMode)}}),
         [this] { runDetached(showRoutingModeSheet(), "SETTINGS"); }},
        {"appRoutingEntry", "apps", velto::tr("app_routing_title"),
         velto::tr("app_rules_sub", {{QStringLiteral("n"), QString::number(m_workingRules.size())}}),
         [this] { runDetached(openAppRouting(), "SETTINGS"); }},
        {"subscriptionsEntry", "rss_feed", velto::tr("sub_page_title"), velto::tr("sub_entry_sub"),
         [this] { openSubscriptions(); }},
        {"regionsEntry", "public", velto::tr("region_select_title"),
         velto::tr("regions_sub", {{QStringLiteral("n"), QString::number(m_workingRegions.size())},
                                   {QStringLiteral("max"), QString::number(m_inputs.maxRegions)},
                                   {QStringLiteral("list"), list}}),
         [this] { runDetached(openRegionPicker(), "SETTINGS"); }},
    };
    // One card groups the general settings.
    QList<ActionTile *> rows;
    for (const Entry &entry : entries) {
        auto *tile = entryTile(new GroupRow(content), entry.name, QString::fromLatin1(entry.icon), entry.title,
                               entry.subtitle);
        tile->setTrailingWidget(chevron(tile));
        connect(tile, &ActionTile::clicked, this, entry.action);
        rows << tile;
    }
    column->addWidget(groupCard(content, "settingsCard", rows));

    auto *feedback = entryTile(new ActionTile(content), "feedbackEntry", QStringLiteral("bug_report"),
                               velto::tr("fb_title"), velto::tr("fb_sub"));
    feedback->setTrailingWidget(chevron(feedback));
    connect(feedback, &ActionTile::clicked, this, [this] { showFeedbackDialog(); });
    column->addWidget(feedback);

    auto *about = entryTile(new ActionTile(content), "aboutEntry", QStringLiteral("info"), velto::tr("about_title"),
                            velto::tr("about_desc"));
    // The badge is a button inside the tile and takes its own clicks, so tapping it counts towards
    // the diagnostics dialog, while a tap elsewhere on the tile opens the about dialog.
    auto *badge = new QPushButton(QString::fromLatin1(kVersionBadge), about);
    badge->setObjectName(QStringLiteral("versionBadge"));
    badge->setAccessibleName(QString::fromLatin1(kVersionBadge));
    QFont mono = Theme::font(TextRole::Monospace);
    mono.setPixelSize(Theme::kSecondaryPx);
    mono.setBold(true);
    badge->setFont(mono);
    badge->setFlat(true);
    badge->setCursor(Qt::PointingHandCursor);
    badge->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border-radius: 6px; padding: 2px 6px; }")
                             // The body text colour: the secondary grey on this fill
                             // reads below 4.5:1.
                             .arg(Theme::cssColour(Theme::text()), Theme::cssColour(Theme::divider())));
    connect(badge, &QPushButton::clicked, this, [this] { onVersionBadgeTap(); });
    about->setTrailingWidget(badge);
    connect(about, &ActionTile::clicked, this, [this] { runDetached(openAboutDialog(), "SETTINGS"); });
    column->addWidget(about);
    // Takes up the spare height, so the tiles stay together at the top of a tall window.
    column->addStretch(1);

    // The scroll area takes ownership of the content here, after its layout has been set and
    // filled.
    scroll->setWidget(content);
    return scroll;
}

// Loads the identity first and opens the dialog only if that succeeds. A failure is logged in any
// case, but the message appears only while the page is still mounted.
QCoro::Task<> SettingsPage::openAccountCard()
{
    QPointer<SettingsPage> self(this);
    // Chosen before the wait, so the dialog gets the region that was first in the list at the time
    // of the tap: JP for a list of JP and HK.
    const QString region = m_workingRegions.isEmpty() ? kDefaultAccountRegion : m_workingRegions.first();
    AccountIdentity &identity = *m_inputs.identity;
    try {
        co_await identity.loadIdentity();
    } catch (const std::exception &e) {
        vlog("SETTINGS", QStringLiteral("identity not loaded: %1").arg(QString::fromUtf8(e.what())));
        if (self && MountedGuard(self.data()).isMounted())
            showSnackBar(self.data(), velto::tr("acct_load_failed_snack"), SnackStyle::Error);
        co_return;
    }
    // The page may have been closed during the load; from here on the code uses its members, so it
    // has to stop if that happened.
    if (!self || !MountedGuard(self.data()).isMounted())
        co_return;
    AccountEntry *entry = AccountEntry::installed();
    if (!entry)
        co_return;
    // Kept in a named variable, and so in the coroutine's frame, for as long as the dialog is
    // awaited.
    const std::function<void()> onChanged = rebuildWhileMounted(self);
    co_await entry->openAccountDialog(self.data(), identity, m_inputs.controlPlane, region, onChanged);
}

QCoro::Task<> SettingsPage::showLanguageSheet()
{
    QPointer<SettingsPage> self(this);
    // These values match the ones languageName() knows. A language added here but not there would
    // show as the system choice in the entry's subtitle.
    const QList<Choice> choices = {
        {QStringLiteral("system"), "lang_system", {}, nullptr},
        {QStringLiteral("zh_CN"), nullptr, QStringLiteral("简体中文"), nullptr},
        {QStringLiteral("zh_TW"), nullptr, QStringLiteral("繁體中文"), nullptr},
        {QStringLiteral("en"), nullptr, QStringLiteral("English"), nullptr},
        {QStringLiteral("ja"), nullptr, QStringLiteral("日本語"), nullptr},
    };
    BottomSheet *sheet = choiceSheet(this, "languageSheet", "language", choices,
                                     languageChoiceInForce(),
                                     [self](BottomSheet *s, QString value) {
                                         runDetached(chooseLanguage(self, QPointer<BottomSheet>(s), value), "SETTINGS");
                                     });
    // The result is not used: the tap handler has already started chooseLanguage(), and this wait
    // only lasts until the sheet is done.
    co_await sheet->result();
}

QCoro::Task<> SettingsPage::showRoutingModeSheet()
{
    QPointer<SettingsPage> self(this);
    // The mode at the time of opening, copied so that the handler compares a tap with what the
    // sheet shows as marked.
    const QString marked = m_workingMode;
    const QList<Choice> choices = {
        {QStringLiteral("smart"), "mode_smart_rec", {}, "mode_smart_sub"},
        {QStringLiteral("global"), "mode_global", {}, "mode_global_sub"},
        {QStringLiteral("direct"), "mode_direct", {}, "mode_direct_sub"},
    };
    // Tapping the marked mode returns early and leaves the sheet open with no callback. With
    // "smart" marked, a tap on "global" stores it, redraws the page, tells the owner and then
    // closes the sheet.
    BottomSheet *sheet = choiceSheet(this, "routingModeSheet", "routing_mode_title", choices, marked,
                                     [self, marked](BottomSheet *s, QString value) {
                                         // A radio entry: the marked one is no change.
                                         if (value == marked || !self)
                                             return;
                                         self->m_workingMode = value;
                                         self->rebuild();
                                         if (self->m_inputs.onRoutingModeChanged)
                                             self->m_inputs.onRoutingModeChanged(value);
                                         s->finish(QVariant(value));
                                     });
    co_await sheet->result();
}

QCoro::Task<> SettingsPage::openAppRouting()
{
    QPointer<SettingsPage> self(this);
    Navigator *nav = Navigator::of(this);
    if (!nav)
        co_return;
    // Made only once a navigator is known to exist, as nothing else would take the page. It
    // receives copies, so edits there do not reach this page until a result comes back.
    auto *page = new RoutingRulesPage(m_inputs.controlPlane, m_workingRules, m_workingRegions);
    const std::optional<QVariant> result = co_await nav->pushForResult(page);
    // No result, or one of another type, leaves the rules as they were. An empty rule list is
    // accepted, unlike an empty region list, because having no rules is a valid setting.
    if (!self || !result || !result->canConvert<RoutingRuleList>())
        co_return;
    const RoutingRuleList rules = result->value<RoutingRuleList>();
    self->m_workingRules = rules;
    self->rebuild();
    if (self->m_inputs.onAppRulesChanged)
        self->m_inputs.onAppRulesChanged(rules);
}

void SettingsPage::openSubscriptions()
{
    // An empty std::function tests false, so the call is skipped when no opener has been
    // installed.
    if (const SubscriptionsOpener &opener = subscriptionsOpener())
        opener(this);
}

QCoro::Task<> SettingsPage::openRegionPicker()
{
    QPointer<SettingsPage> self(this);
    Navigator *nav = Navigator::of(this);
    if (!nav)
        co_return;
    auto *page = new RegionPickerPage(m_inputs.regionCatalogue, m_workingRegions, m_inputs.maxRegions);
    const std::optional<QVariant> result = co_await nav->pushForResult(page);
    if (!self || !result)
        co_return;
    // toStringList() gives an empty list for a value it cannot convert, so an unsuitable result
    // ends at the same check as an emptied selection.
    const QStringList regions = result->toStringList();
    // An emptied selection is not taken: the connect flow needs a region.
    if (regions.isEmpty())
        co_return;
    // The copy is stored before the redraw so that the regions entry shows the new count and list,
    // and the callback comes last.
    self->m_workingRegions = regions;
    self->rebuild();
    if (self->m_inputs.onRegionsChanged)
        self->m_inputs.onRegionsChanged(regions);
}

QCoro::Task<> SettingsPage::openAboutDialog()
{
    co_await AboutDialog::show(this);
}

void SettingsPage::showFeedbackDialog()
{
    if (m_inputs.errorReport)
        FeedbackDialog::show(this, *m_inputs.identity, m_inputs.controlPlane, *m_inputs.errorReport, m_workingRegions);
}

void SettingsPage::onVersionBadgeTap()
{
    // The counter stands on the left of the && so that a tap is counted even when there are no
    // failure records. It belongs to the page and not to the body, so a rebuild between taps does
    // not reset it.
    if (m_taps.onVersionBadgeTap() && m_inputs.errorReport)
        DiagnosticsDialog::show(this, *m_inputs.identity, *m_inputs.errorReport, m_workingRegions);
}

// The inputs are taken by value and moved into the page, so the caller need not keep them. Without
// a navigator no page is made and the coroutine ends at once. The result is ignored because
// changes have already gone out through the callbacks.
QCoro::Task<> openSettingsPage(QWidget *context, SettingsPageInputs inputs)
{
    Navigator *nav = Navigator::of(context);
    if (!nav)
        co_return;
    co_await nav->pushForResult(new SettingsPage(std::move(inputs)));
}

} // namespace velto
