#include "home/home_screenshots.h"

#include <QtGlobal>

using namespace velto::testing;

namespace {
// Before the application object exists: everything at twice the size.
const bool kScaled = qputenv("QT_SCALE_FACTOR", "2");
} // namespace

TEST_F(HomeScreenshots, EveryStateSheetAndDialogAtTwiceTheScale)
{
    ASSERT_TRUE(kScaled);
    ASSERT_DOUBLE_EQ(window->devicePixelRatioF(), 2.0);
    suffix = QStringLiteral("@2x");
    runAll();
}
