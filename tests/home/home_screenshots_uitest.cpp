/*
 * Takes the full picture series twice, the second time in the smallest window.
 */
#include "home/home_screenshots.h"

using namespace velto::testing;

TEST_F(HomeScreenshots, EveryStateSheetAndDialogInEveryLanguage)
{
    runAll();
}

TEST_F(HomeScreenshots, TheSmallestWindowStillFits)
{
    window->resize(velto::Theme::kWindowMinimum);
    suffix = QStringLiteral("_min");
    runAll();
}
