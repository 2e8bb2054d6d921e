/*
 * Builds the routing details sheet from the page's state. Opening resolves the selected countries
 * once, and the builder hands a fill step to followLanguage, which runs it again on a language
 * change. Each fill reads the mode, the rule count and the pool figures afresh but keeps the same
 * country list. It adds a header and then one of three bodies: custom pool, free pool or country
 * rows. The custom card's button closes the sheet and starts a detached task that opens the
 * subscriptions page and then refreshes the pool summary.
 */
#include "app/home/routing_details_sheet.h"

#include "app/connection/connection_supervisor.h"
#include "app/connection/home_actions.h"
#include "app/connection/home_state.h"
#include "app/core/text_table.h"
#include "app/home/home_page.h"
#include "app/home/home_routes.h"
#include "app/platform/detached.h"
#include "app/ui/button_label.h"
#include "app/ui/fit_label.h"
#include "app/ui/live_text.h"
#include "app/ui/bottom_sheet.h"
#include "app/ui/button_factory.h"
#include "app/ui/icon_font.h"
#include "app/ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace velto {

namespace {

// Colours the text through the palette's WindowText, the role a QLabel draws with. Pass wrap =
// false for text that must stay on one line, as the rule count and the emoji do.
QLabel *label(QWidget *parent, const QString &text, TextRole role, const QColor &colour, bool wrap = true)
{
    // Wrapped between words only; its height follows its width.
    QLabel *l = wrap ? new FitLabel(text, FitLabel::Mode::Wrap, 0, parent) : new QLabel(text, parent);
    l->setFont(Theme::font(role));
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, colour);
    l->setPalette(pal);
    return l;
}

// A card on the dark sheet: rounded, one shade lighter.
QWidget *card(QWidget *parent, const char *objectName)
{
    auto *w = new QWidget(parent);
    w->setObjectName(QString::fromLatin1(objectName));
    // Makes a plain QWidget paint its background from the style sheet below.
    w->setAttribute(Qt::WA_StyledBackground);
    // The #name selector keeps the style on the card itself, so the labels inside do not pick it
    // up. The two-string arg() fills %1 and %2, and the next one puts the radius in %3.
    w->setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: %3px; }")
                         .arg(QString::fromLatin1(objectName), Theme::cssColour(Theme::homeCard()))
                         .arg(Theme::kCornerRadius));
    return w;
}

QLabel *iconLabel(QWidget *parent, const QString &name, const QColor &colour)
{
    auto *l = new QLabel(parent);
    l->setPixmap(iconPixmap(name, Theme::kIconPx, colour, parent->devicePixelRatioF()));
    l->setFixedSize(Theme::kIconPx, Theme::kIconPx);
    return l;
}

QLabel *emojiLabel(QWidget *parent, const QString &emoji)
{
    auto *l = label(parent, emoji, TextRole::Title, Theme::homeText(), false);
    l->setAlignment(Qt::AlignCenter);
    // The shared minimum width lines up the texts beside emoji of different widths.
    l->setMinimumWidth(Theme::kIconPx + 4);
    return l;
}

// Takes the guard by value because the page may go away while the subscriptions page is open. The
// caller must pass a live page, since the first step dereferences it untested; after the wait it
// is tested before the summary is refreshed.
QCoro::Task<> manageSubscriptions(QPointer<HomePage> page)
{
    co_await HomeRoutes::openSubscriptions(*page);
    if (page)
        co_await page->actions().refreshCustomPoolSummary();
}

} // namespace

namespace {
// Declared ahead because the builder's callback calls it before its definition further down.
void fillRoutingDetails(HomePage &home, BottomSheet *sheet, const std::vector<CountryEntry> &countries);
} // namespace

void RoutingDetailsSheet::openRoutingDetails(HomePage &home)
{
    const std::vector<CountryEntry> countries = HomeActions::resolveSelectedCountries(home.state());
    buildRoutingDetailsSheet(home, countries)->open();
}

BottomSheet *RoutingDetailsSheet::buildRoutingDetailsSheet(HomePage &home, const std::vector<CountryEntry> &countries)
{
    auto *sheet = new BottomSheet(&home);
    // Built again from the state at a language change while it is open.
    QPointer<HomePage> homeGuard(&home);
    // Nothing else fills the sheet, so its first content also comes through this callback. The
    // countries are captured by value, as the caller's vector is gone once openRoutingDetails
    // returns.
    followLanguage(sheet, [sheet, homeGuard, countries] {
        if (!homeGuard)
            return;
        // Without this a second fill would add its widgets below the old ones.
        clearLayout(sheet->contentLayout());
        fillRoutingDetails(*homeGuard, sheet, countries);
    });
    return sheet;
}

namespace {

void fillRoutingDetails(HomePage &home, BottomSheet *sheet, const std::vector<CountryEntry> &countries)
{
    HomeState &state = home.state();
    QWidget *content = sheet->content();
    QVBoxLayout *layout = sheet->contentLayout();

    // 1. Header.
    auto *header = new QHBoxLayout;
    header->setSpacing(Theme::kPadSmall);
    // One line where it fits; when it must wrap, it breaks between words and
    // the mode's name stays whole.
    auto *title = new FitLabel(
        velto::tr("routing_details", {{"mode", keepTogether(state.supervisor().routingModeLabel())}}),
        FitLabel::Mode::Wrap, 0, content);
    title->setFont(Theme::font(TextRole::Title));
    QPalette titlePalette = title->palette();
    titlePalette.setColor(QPalette::WindowText, Theme::homeText());
    title->setPalette(titlePalette);
    title->setObjectName(QString::fromLatin1(RoutingDetailsSheet::kHeader));
    auto *rules = label(content, velto::tr("app_rules_cnt", {{"n", QString::number(state.appRules.size())}}),
                        TextRole::Secondary, Theme::homeSecondaryText(), false);
    rules->setObjectName(QString::fromLatin1(RoutingDetailsSheet::kRuleCount));
    rules->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The title takes all the spare width and wraps if it must; the count keeps its natural width
    // at the right.
    header->addWidget(title, 1);
    header->addWidget(rules, 0, Qt::AlignVCenter);
    layout->addLayout(header);

    // 2. One of three bodies.
    if (state.useCustomPool && state.customNodeCount >= 1) {
        // The custom pool wins over the exit mode, but only with at least one node: with
        // useCustomPool set and customNodeCount at 0, the free card or the country rows are shown
        // instead.
        QWidget *box = card(content, RoutingDetailsSheet::kCustomCard);
        auto *boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(Theme::kPad, Theme::kPad, Theme::kPad, Theme::kPad);
        boxLayout->setSpacing(Theme::kPadSmall);
        auto *row = new QHBoxLayout;
        row->setSpacing(Theme::kPadSmall + 4);
        const QColor blue = Theme::colour(ThemeColour::Blue, Surface::Dark);
        row->addWidget(iconLabel(box, QStringLiteral("feed"), blue), 0, Qt::AlignTop);
        row->addWidget(label(box, velto::tr("custom_routing_card_title", {{"n", QString::number(state.customNodeCount)}}),
                             TextRole::Body, Theme::homeText()),
                       1);
        boxLayout->addLayout(row);
        boxLayout->addWidget(label(box, velto::tr("custom_routing_card_hint"), TextRole::Secondary,
                                   Theme::homeSecondaryText()));
        QPushButton *manage = ButtonFactory::outlined(QString(), Surface::Dark, box, blue);
        manage->setObjectName(QString::fromLatin1(RoutingDetailsSheet::kManageButton));
        // "&" is a character of the label, not a shortcut mark.
        ButtonLabel::set(manage, velto::tr("custom_routing_manage_btn"));
        ButtonFactory::setLeadingIcon(manage, QStringLiteral("tune"), blue);
        boxLayout->addWidget(manage);
        layout->addWidget(box);

        // 3. Close, open the subscriptions page, then read the summary again.
        QPointer<BottomSheet> sheetGuard(sheet);
        QPointer<HomePage> homeGuard(&home);
        // The sheet is the connection's context, so the handler goes away with it. The detached
        // task gets only the page's guard and can therefore go on after the sheet has closed.
        QObject::connect(manage, &QPushButton::clicked, sheet, [sheetGuard, homeGuard] {
            if (sheetGuard)
                sheetGuard->finish();
            if (!homeGuard)
                return;
            runDetached(manageSubscriptions(homeGuard), "SUBSCRIPTIONS");
        });
    } else if (state.exitMode == exit_mode::kFreeOnly) {
        // This card is fixed text; neither the countries nor their node counts are looked at in
        // this mode.
        QWidget *box = card(content, RoutingDetailsSheet::kFreeCard);
        auto *boxLayout = new QHBoxLayout(box);
        boxLayout->setContentsMargins(Theme::kPad, Theme::kPad, Theme::kPad, Theme::kPad);
        boxLayout->setSpacing(Theme::kPadSmall + 4);
        boxLayout->addWidget(emojiLabel(box, QStringLiteral("🌐")), 0, Qt::AlignTop);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(Theme::kPadSmall / 2);
        texts->addWidget(label(box, velto::tr("free_global_auto_short"), TextRole::Body, Theme::homeText()));
        texts->addWidget(label(box, velto::tr("free_global_auto_hint"), TextRole::Secondary, Theme::homeSecondaryText()));
        boxLayout->addLayout(texts, 1);
        layout->addWidget(box);
    } else {
        // Counts the rows really added, not the countries. With 4, 0 and 2 available nodes, two
        // rows appear and this ends at 2; with 0 for each, or no countries at all, it stays 0 and
        // the notice below takes their place.
        int rows = 0;
        for (const CountryEntry &country : countries) {
            const int n = HomeActions::availableNodeCount(state, country.countryCode);
            if (n <= 0)
                continue;
            // Country rows share one object name, so a lookup by kCountryRow can find several; the
            // accessible name set below tells them apart.
            QWidget *row = card(content, RoutingDetailsSheet::kCountryRow);
            row->setMinimumHeight(Theme::kRowHeightTwoLines);
            auto *rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(Theme::kPad, Theme::kPadSmall, Theme::kPad, Theme::kPadSmall);
            rowLayout->setSpacing(Theme::kPadSmall + 4);
            rowLayout->addWidget(emojiLabel(row, country.flagEmoji));
            auto *texts = new QVBoxLayout;
            texts->setSpacing(2);
            const QString name = countryDisplayName(country.countryCode, country.countryName);
            texts->addWidget(label(row, name, TextRole::Body, Theme::homeText()));
            texts->addWidget(label(row, velto::tr("region_avail_cnt", {{"n", QString::number(n)}}), TextRole::Secondary,
                                   Theme::colour(ThemeColour::Green, Surface::Dark)));
            rowLayout->addLayout(texts, 1);
            row->setAccessibleName(name);
            layout->addWidget(row);
            ++rows;
        }
        if (rows == 0) {
            auto *none = label(content, velto::tr("status_no_nodes"), TextRole::Body, Theme::homeSecondaryText());
            none->setObjectName(QString::fromLatin1(RoutingDetailsSheet::kNoNodes));
            layout->addWidget(none);
        }
    }
    // Any height the sheet has to spare goes below the content.
    layout->addStretch(1);
}

} // namespace

} // namespace velto
