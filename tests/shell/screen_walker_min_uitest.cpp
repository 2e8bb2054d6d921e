// Every screen, sheet and dialog in the four languages in the smallest
// window the application allows (shots named "@min"): see screen_walker.h
// for what is checked.
#include "shell/screen_walker.h"

using namespace velto;
using namespace velto::testing;

TEST_P(ScreenWalker, FitsReadsAndFollowsTheLanguageInTheSmallestWindow)
{
    window->resize(Theme::kWindowMinimum);
    ASSERT_TRUE(waitUntil([&] { return window->size() == Theme::kWindowMinimum; }));
    walk(GetParam(), QStringLiteral("@min"));
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenWalker, ::testing::ValuesIn(walk::cases()), walk::caseName);
