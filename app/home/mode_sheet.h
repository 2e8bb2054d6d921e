#pragma once

#include <QCoroTask>

namespace velto {

class BottomSheet;
class HomePage;

// The sheet the exit-mode chip opens: the custom pool, the free public pool
// or the VIP paid pool with its two exits. Every choice closes the sheet
// first, then stores what it stands for.
class ModeSheet {
public:
    ModeSheet() = delete;

    enum class Choice { Custom, Manage, Free, Vip, Auto, Residential };

    // Object names of the sheet's controls.
    static constexpr const char *kTitle = "modeSheetTitle";
    static constexpr const char *kCustomTile = "modeCustomTile";
    static constexpr const char *kManageButton = "modeManageButton";
    static constexpr const char *kFreeTile = "modeFreeTile";
    static constexpr const char *kVipTile = "modeVipTile";
    static constexpr const char *kAutoChip = "modeAutoChip";
    static constexpr const char *kResidentialChip = "modeResidentialChip";

    // Reads the custom-pool summary, shows the sheet, and when it closes with
    // a choice carries it out; completes when all that is done.
    static QCoro::Task<> showExitModeSheet(HomePage &home);
    // The sheet for the state as it is now, built but not shown.
    static BottomSheet *buildModeSheet(HomePage &home);
    // The sheet's content for the selection it opened with.
    static void fillModeSheet(HomePage &home, BottomSheet *sheet, bool custom, bool free, bool vip, bool residential);
    // What a choice does once the sheet has closed.
    static QCoro::Task<> apply(HomePage &home, Choice choice);
};

} // namespace velto
