/*
 * Offers the choice of exit mode in a bottom sheet and carries out what was picked.
 * showExitModeSheet refreshes the custom-pool summary, builds and opens the sheet, and waits for
 * its result; a click finishes the sheet with a Choice, which apply turns into changes of the home
 * state or into a visit to the subscriptions page. The page may vanish during any wait, so
 * QPointer guards are tested before it is used again.
 */
#include "app/home/mode_sheet.h"

#include "app/connection/exit_modes.h"
#include "app/connection/home_actions.h"
#include "app/connection/home_state.h"
#include "app/core/text_table.h"
#include "app/home/home_page.h"
#include "app/home/home_routes.h"
#include "app/ui/fit_label.h"
#include "app/ui/flow_layout.h"
#include "app/ui/live_text.h"
#include "app/ui/action_tile.h"
#include "app/ui/bottom_sheet.h"
#include "app/ui/chip.h"
#include "app/ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace velto {

namespace {

ActionTile *modeTile(QWidget *parent, const char *objectName, const QString &icon, ThemeColour colour,
                     const QString &title, const QString &description, bool selected)
{
    auto *tile = new ActionTile(parent);
    tile->setObjectName(QString::fromLatin1(objectName));
    tile->setSurface(Surface::Dark);
    tile->setIconName(icon);
    tile->setColour(Theme::colour(colour, Surface::Dark));
    tile->setTitle(title);
    tile->setDescription(description);
    tile->setShowsSelectionMark(true);
    tile->setSelected(selected);
    tile->setAccessibleName(title);
    tile->setAccessibleDescription(description);
    return tile;
}

Chip *exitChip(QWidget *parent, const char *objectName, const QString &text, bool selected)
{
    auto *chip = new Chip(parent);
    chip->setObjectName(QString::fromLatin1(objectName));
    chip->setSurface(Surface::Dark);
    chip->setColour(Theme::colour(ThemeColour::Amber, Surface::Dark));
    chip->setChoice(true);
    chip->setSelected(selected);
    chip->setText(text);
    chip->setAccessibleName(text);
    return chip;
}

// "Mode updated. Reconnect to apply." while a connection runs.
void hint(HomePage &home)
{
    // Callers arrive here after waits, so the page may still exist while the screen is no longer
    // mounted.
    if (home.state().isMounted() && home.state().engineStatus == EngineState::Started)
        home.showSnackBar(velto::tr("home_mode_switched_hint"), SnackKind::Plain);
}

} // namespace

BottomSheet *ModeSheet::buildModeSheet(HomePage &home)
{
    HomeState &state = home.state();
    // The selection is fixed for this opening.
    const bool custom = state.useCustomPool && state.customNodeCount > 0;
    // The custom pool takes precedence over the exit mode, so exactly one of the three tiles is
    // marked. With useCustomPool set but customNodeCount at 0, custom is false and exitMode
    // decides: kFreeOnly marks the free tile, any other value the VIP tile.
    const bool free = !custom && state.exitMode == exit_mode::kFreeOnly;
    const bool vip = !custom && state.exitMode != exit_mode::kFreeOnly;
    // Not masked by custom: with the pool in use and kResidentialOnly stored, this is true while
    // vip is false. fillModeSheet therefore combines it with vip before marking a chip.
    const bool residential = state.exitMode == exit_mode::kResidentialOnly;

    auto *sheet = new BottomSheet(&home);
    // Built again at a language change while it is open, with the selection
    // it opened with.
    QPointer<HomePage> homeGuard(&home);
    // The flags are captured by value, which keeps the selection fixed, while the page is held
    // through a guard because this callback can run long after buildModeSheet has returned.
    followLanguage(sheet, [sheet, homeGuard, custom, free, vip, residential] {
        if (!homeGuard)
            return;
        // Without clearing first, a rebuild would add a second set of controls below the old one.
        clearLayout(sheet->contentLayout());
        fillModeSheet(*homeGuard, sheet, custom, free, vip, residential);
    });
    return sheet;
}

void ModeSheet::fillModeSheet(HomePage &home, BottomSheet *sheet, bool custom, bool free, bool vip, bool residential)
{
    HomeState &state = home.state();
    QWidget *content = sheet->content();
    QVBoxLayout *layout = sheet->contentLayout();

    auto *title = new FitLabel(velto::tr("home_mode_sheet_title"), FitLabel::Mode::Wrap, 0, content);
    title->setObjectName(QString::fromLatin1(kTitle));
    title->setFont(Theme::font(TextRole::Title));
    // Its height follows the width; its own minimum assumes a narrow width
    // and would make the sheet taller than it measured itself.
    title->setMinimumHeight(1);
    QPalette pal = title->palette();
    pal.setColor(QPalette::WindowText, Theme::homeText());
    title->setPalette(pal);
    layout->addWidget(title);

    // The node count in the description is read from the state at each fill, unlike the selection
    // mark, which comes from the captured flag.
    auto *customTile = modeTile(content, kCustomTile, QStringLiteral("feed"), ThemeColour::Blue,
                                velto::tr("home_mode_custom_title"),
                                velto::tr("home_mode_custom_desc", {{"n", QString::number(state.customNodeCount)}}),
                                custom);
    QPushButton *manage = customTile->setTrailingAction(velto::tr("home_mode_manage"));
    manage->setObjectName(QString::fromLatin1(kManageButton));
    manage->setAccessibleName(velto::tr("home_mode_manage"));
    auto *freeTile = modeTile(content, kFreeTile, QStringLiteral("public"), ThemeColour::Green,
                              velto::tr("home_mode_free_title"), velto::tr("home_mode_free_desc"), free);
    auto *vipTile = modeTile(content, kVipTile, QStringLiteral("workspace_premium"), ThemeColour::Amber,
                             velto::tr("home_mode_vip_title"), velto::tr("home_mode_vip_desc"), vip);
    layout->addWidget(customTile);
    layout->addWidget(freeTile);
    layout->addWidget(vipTile);

    // The two exits share the row in halves, or stand one under the other
    // where a language's words do not fit in a half.
    auto *chipRow = new QWidget(content);
    chipRow->setObjectName(QStringLiteral("modeExitChips"));
    auto *chips = new FlowLayout(chipRow, Theme::kPadSmall);
    // Neither chip is marked unless the VIP tile is. Within VIP, every mode other than
    // kResidentialOnly counts as auto.
    auto *autoChip = exitChip(chipRow, kAutoChip, velto::tr("exit_mode_auto"), vip && !residential);
    auto *resChip = exitChip(chipRow, kResidentialChip, QStringLiteral("🏠 ") + velto::tr("exit_mode_res"),
                             vip && residential);
    chips->addWidget(autoChip);
    chips->addWidget(resChip);
    layout->addWidget(chipRow);
    // Any height the sheet has to spare goes below the content.
    layout->addStretch(1);

    QPointer<BottomSheet> guard(sheet);
    // Makes one click handler per control. The choice travels as an int inside the QVariant, and
    // showExitModeSheet casts it back to Choice, so both ends must keep to that form.
    const auto choose = [guard](Choice choice) {
        return [guard, choice] {
            if (guard)
                guard->finish(QVariant(int(choice)));
        };
    };
    QObject::connect(customTile, &ActionTile::clicked, sheet, choose(Choice::Custom));
    QObject::connect(manage, &QPushButton::clicked, sheet, choose(Choice::Manage));
    QObject::connect(freeTile, &ActionTile::clicked, sheet, choose(Choice::Free));
    QObject::connect(vipTile, &ActionTile::clicked, sheet, choose(Choice::Vip));
    QObject::connect(autoChip, &Chip::clicked, sheet, choose(Choice::Auto));
    QObject::connect(resChip, &Chip::clicked, sheet, choose(Choice::Residential));
}

QCoro::Task<> ModeSheet::showExitModeSheet(HomePage &home)
{
    QPointer<HomePage> guard(&home);
    // Done before building, since the node count decides whether the custom tile is marked and
    // what its description says.
    co_await home.actions().refreshCustomPoolSummary();
    if (!guard || !home.state().isMounted())
        co_return;
    BottomSheet *sheet = buildModeSheet(home);
    sheet->open();
    const std::optional<QVariant> picked = co_await sheet->result();
    // An empty result means the sheet ended without a choice, and then nothing is changed.
    if (!guard || !picked)
        co_return;
    co_await apply(home, Choice(picked->toInt()));
}

QCoro::Task<> ModeSheet::apply(HomePage &home, Choice choice)
{
    QPointer<HomePage> guard(&home);
    HomeState &state = home.state();
    // Taken before the first wait, so that it can tell later whether the state behind the `state`
    // reference has gone. The QPointer answers only for the page.
    const ScopeGuard alive = state.stateGuard();

    switch (choice) {
    case Choice::Custom:
        // Tests the count as it is now, not the flag the sheet was opened with. This path switches
        // the pool on and returns without setting an exit mode.
        if (state.customNodeCount != 0) {
            co_await state.services().setUseCustomPool(true);
            if (!guard)
                co_return;
            co_await home.actions().refreshCustomPoolSummary();
            if (guard)
                hint(home);
            co_return;
        }
        // No usable custom node yet: the subscriptions page first.
        [[fallthrough]];
    case Choice::Manage:
        co_await HomeRoutes::openSubscriptions(home);
        if (guard)
            co_await home.actions().refreshCustomPoolSummary();
        co_return;
    case Choice::Residential:
        // Refused before anything is written, so a locked residential choice leaves both the
        // custom pool and the exit mode as they were.
        if (!state.exitModes().residentialAllowed()) {
            if (state.isMounted())
                home.showSnackBar(velto::tr("exit_mode_res_locked"), SnackKind::Plain);
            co_return;
        }
        break;
    case Choice::Free:
    case Choice::Vip:
    case Choice::Auto:
        break;
    }

    QString mode;
    // Vip keeps a residential exit that is already set and otherwise means auto: from kFreeOnly it
    // gives kAuto, from kResidentialOnly it stays there. The last branch is reached by Residential
    // alone, as Custom and Manage have returned by now. All this is settled before the first wait,
    // from the mode at the time of the choice.
    if (choice == Choice::Free)
        mode = exit_mode::kFreeOnly;
    else if (choice == Choice::Vip)
        mode = state.exitMode == exit_mode::kResidentialOnly ? exit_mode::kResidentialOnly : exit_mode::kAuto;
    else if (choice == Choice::Auto)
        mode = exit_mode::kAuto;
    else
        mode = exit_mode::kResidentialOnly;

    // The pool has to go off as well as the mode being set: while it is in use with nodes
    // available, the sheet marks the custom tile whatever exitMode says.
    co_await state.services().setUseCustomPool(false);
    if (!guard || alive.isStale())
        co_return;
    co_await state.exitModes().setExitMode(mode);
    // Both checks are repeated after each of these waits, because the next step needs the page as
    // well as the state.
    if (!guard || alive.isStale())
        co_return;
    // The summary is read again before the hint, and the page is tested once more since this wait
    // can outlast it too.
    co_await home.actions().refreshCustomPoolSummary();
    if (guard)
        hint(home);
}

} // namespace velto
