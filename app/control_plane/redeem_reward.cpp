/*
 * Reads a redeem reply into plain fields and words them for the reward dialog. fromReply starts
 * from the defaults and overwrites only what the reply supplies in a usable type, so odd or absent
 * members do not fail it. rewardLines then leaves out amounts that are not above zero, and
 * pillText joins what remains.
 */
#include "app/control_plane/redeem_reward.h"

#include "app/core/node_record.h"
#include "app/core/text_table.h"

#include <cmath>
#include <limits>

namespace velto {

const QString RedeemReward::kLineSeparator = QStringLiteral("  ·  ");

namespace {

// Treats a missing key, a null value and a non-object parent alike. The pointer refers into
// object, so it is valid only while that value lives unchanged.
const Json *member(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// Truncated toward zero; out-of-range values are clamped rather than cast,
// which would be undefined.
int wholeDays(double value)
{
    // NaN would pass both range checks below, as its comparisons are false, and reach the cast.
    if (!std::isfinite(value))
        return 0;
    // 30.9 becomes 30, and 0.9 becomes 0, which yields no VIP line.
    const double t = std::trunc(value);
    if (t >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (t <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(t);
}

} // namespace

RedeemReward RedeemReward::fromReply(const Json &reply)
{
    RedeemReward reward;
    if (const Json *message = member(reply, "message"))
        reward.message = qstr(jsonTextForm(*message));
    else
        reward.message = velto::tr("redeem_ok");

    const Json *granted = member(reply, "granted");
    if (!granted || !granted->is_object())
        return reward;
    // Set for an empty "granted" object too, so it does not promise any reward line.
    reward.hasGrant = true;
    if (const Json *name = member(*granted, "package_name"))
        reward.packageName = qstr(jsonTextForm(*name)).trimmed();
    if (const Json *days = member(*granted, "vip_days"); days && days->is_number())
        reward.vipDays = wholeDays(days->get<double>());
    if (const Json *tier = member(*granted, "vip_tier"))
        reward.vipTier = qstr(jsonTextForm(*tier));
    if (const Json *credits = member(*granted, "credits_grant"); credits && credits->is_number())
        reward.credits = credits->get<double>();
    return reward;
}

QStringList RedeemReward::rewardLines() const
{
    QStringList lines;
    if (vipDays > 0) {
        // Every tier other than "residential" is worded as the standard one.
        const char *tierKey = vipTier == QLatin1String("residential") ? "acct_tier_res" : "acct_tier_std";
        lines << velto::tr("acct_reward_vip",
                           {{QStringLiteral("d"), QString::number(vipDays)}, {QStringLiteral("tier"), velto::tr(tierKey)}});
    }
    if (credits > 0)
        lines << velto::tr("acct_reward_credits", {{QStringLiteral("c"), creditsText(credits)}});
    return lines;
}

QString RedeemReward::pillText() const
{
    return rewardLines().join(kLineSeparator);
}

QString RedeemReward::creditsText(double credits)
{
    // The bound keeps the qint64 cast in range: 3.0 gives "3", while 2.5 and values from 1e15 up
    // take the one-decimal form.
    if (std::isfinite(credits) && credits == std::floor(credits) && std::fabs(credits) < 1e15)
        return QString::number(qint64(credits));
    return QString::number(credits, 'f', 1);
}

} // namespace velto
