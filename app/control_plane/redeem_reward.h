#pragma once

#include "app/core/json.h"

#include <QString>
#include <QStringList>

namespace velto {

// What the reward dialog shows after a code was redeemed, read from the
// redeem reply: its message and, when the reply carries a `granted` object,
// the package name, VIP days and credits it gave.
class RedeemReward {
public:
    // The separator of the reward lines in the green pill.
    static const QString kLineSeparator;

    static RedeemReward fromReply(const Json &reply);

    // `message` of the reply, or the "redeem_ok" text when absent.
    QString message;
    bool hasGrant = false;
    QString packageName;
    int vipDays = 0;
    QString vipTier = QStringLiteral("standard");
    double credits = 0;

    // "+30d Standard VIP", "+2.5 Credits", in this order, each when above 0.
    QStringList rewardLines() const;
    // The pill's text: the lines joined; empty when there is none.
    QString pillText() const;

    // Credits as the reward line writes them: whole numbers without a
    // fraction (3), others with one decimal (2.5).
    static QString creditsText(double credits);
};

} // namespace velto
