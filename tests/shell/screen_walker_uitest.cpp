// Every screen, sheet and dialog in the four languages at 100 %: see
// screen_walker.h for what is checked.
#include "shell/screen_walker.h"

using namespace velto::testing;

TEST_P(ScreenWalker, FitsReadsAndFollowsTheLanguage)
{
    walk(GetParam(), QString());
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenWalker, ::testing::ValuesIn(walk::cases()), walk::caseName);
