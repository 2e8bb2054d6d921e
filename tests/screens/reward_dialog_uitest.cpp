#include "app/core/text_table.h"
#include "app/screens/reward_dialog.h"
#include "screens/screen_test_fixture.h"

#include <QLabel>

using namespace velto;
using namespace velto::testing;

namespace {

class RewardDialogTest : public ScreenTest {
public:
    RewardDialogTest() : ScreenTest(HomeBehind::Quiet) {}

protected:
    static RedeemReward grant()
    {
        RedeemReward reward;
        reward.hasGrant = true;
        reward.packageName = QStringLiteral("Gift Pack");
        reward.vipDays = 30;
        reward.credits = 2.5;
        return reward;
    }
};

} // namespace

// The card comes in at its full size with its content drawn from 0.9 to 1.0
// of it: its box never grows, so its texts never wrap differently.
TEST_F(RewardDialogTest, ContentScalesInsteadOfTheBoxGrowing)
{
    auto *dialog = new RewardDialog(window.get(), grant());
    dialog->open();
    QList<QSize> sizes;
    QList<qreal> scales;
    ASSERT_TRUE(waitUntil([&] {
        sizes << dialog->panel()->size();
        scales << dialog->contentScale();
        return dialog->progress() >= 1.0;
    }));
    ASSERT_GE(scales.size(), 2);
    EXPECT_GE(scales.first(), RewardDialog::kStartScale - 1e-9);
    EXPECT_LT(scales.first(), 1.0);
    EXPECT_DOUBLE_EQ(dialog->contentScale(), 1.0);
    for (const QSize &size : sizes)
        EXPECT_EQ(size, dialog->panel()->size());
    EXPECT_EQ(dialog->panel()->width(), RewardDialog::kCardWidth);
    // Fully in, every line sits inside the card.
    for (QLabel *label : dialog->panel()->findChildren<QLabel *>()) {
        if (!label->isVisible())
            continue;
        const QRect r(label->mapTo(dialog->panel(), QPoint(0, 0)), label->size());
        EXPECT_TRUE(dialog->panel()->rect().contains(r)) << label->objectName().toStdString();
    }
    dialog->autoClose();
    ASSERT_TRUE(noOverlay());
}

// Its title and reward lines come from their keys: a language change while
// it is shown retitles it.
TEST_F(RewardDialogTest, FollowsALanguageChange)
{
    auto *dialog = new RewardDialog(window.get(), grant());
    dialog->open();
    ASSERT_NE(openOverlay(), nullptr);
    locale().setLanguageChoice(QStringLiteral("zh_CN"));
    const QString cn = QStringLiteral("zh_CN");
    ASSERT_TRUE(waitUntil([&] {
        return dialog->findChild<QLabel *>(QStringLiteral("rewardTitle"))->text() == velto::trIn(cn, "redeem_ok");
    }));
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("rewardTitle"))->text(), velto::trIn(cn, "redeem_ok"));
    EXPECT_TRUE(dialog->findChild<QLabel *>(QStringLiteral("rewardPill"))
                    ->text()
                    .contains(velto::trIn(cn, "acct_reward_credits", {{QStringLiteral("c"), QStringLiteral("2.5")}})));
    shoot(QStringLiteral("reward_dialog_zh_CN"));
    dialog->autoClose();
    ASSERT_TRUE(noOverlay());
}
