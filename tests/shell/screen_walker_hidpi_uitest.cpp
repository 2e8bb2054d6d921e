// Every screen, sheet and dialog in the four languages at 200 % (shots named
// "@2x"): see screen_walker.h for what is checked.
#include "shell/screen_walker.h"

#include <QtGlobal>

using namespace velto::testing;

namespace {
// Before the application object exists: everything at twice the size.
const bool kScaled = qputenv("QT_SCALE_FACTOR", "2");
} // namespace

TEST_P(ScreenWalker, FitsReadsAndFollowsTheLanguageAtTwiceTheScale)
{
    ASSERT_TRUE(kScaled);
    ASSERT_DOUBLE_EQ(window->devicePixelRatioF(), 2.0);
    walk(GetParam(), QStringLiteral("@2x"));
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenWalker, ::testing::ValuesIn(walk::cases()), walk::caseName);
