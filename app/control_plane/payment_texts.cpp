/*
 * Turns the service's JSON into the strings and tones that the payment screens show, keeping no
 * state between calls. Members are mostly read through text(), which supplies the fallback for a
 * missing value. Names the text table knows replace the service's own words, and describeOrder()
 * and describeHistoryEntry() combine these pieces into plain structs.
 */
#include "app/control_plane/payment_texts.h"

#include "app/core/node_record.h"
#include "app/core/text_table.h"
#include "app/platform/velto_error.h"

#include <cmath>

namespace velto {

namespace {

const QString kExceptionPrefix = QStringLiteral("Exception: ");

// tr(key), or fallback when the table does not hold the key.
QString tableTextOr(const QString &key, const QString &fallback)
{
    // A lookup that finds nothing gives back the key itself, which is how a missing entry is
    // recognised.
    const QString found = velto::tr(key);
    return found == key ? fallback : found;
}

} // namespace

QString PaymentTexts::text(const Json &object, const char *key, const QString &fallback)
{
    return qstr(nodeText(object, key, sstr(fallback)));
}

QString PaymentTexts::packageText(const QString &id, const QString &part, const QString &serverText)
{
    // For example id "month" and part "name" look up "pkg_month_name".
    return tableTextOr(QStringLiteral("pkg_") + id + QLatin1Char('_') + part, serverText);
}

QString PaymentTexts::chainLabel(const QString &chain, const QString &label)
{
    return tableTextOr(QStringLiteral("chain_") + chain.toLower(), label);
}

QString PaymentTexts::priceText(const Json &package)
{
    if (!package.is_object())
        return {};
    auto it = package.find("price_usd");
    if (it == package.end() || !it->is_number())
        return {};
    const double price = it->get<double>();
    if (!std::isfinite(price))
        return {};
    // No decimals are kept: 9.99 becomes "$10".
    return QStringLiteral("$") + QString::number(price, 'f', 0);
}

QString PaymentTexts::formatCountdown(int seconds)
{
    const int s = std::max(0, seconds);
    // Two digits is a minimum, not a limit: 65 gives "01:05", 1800 gives "30:00" and 6000 gives
    // "100:00". Negative input shows as "00:00".
    return QStringLiteral("%1:%2").arg(s / 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'));
}

OrderDisplay PaymentTexts::describeOrder(const Json &order)
{
    OrderDisplay d;
    d.status = text(order, "status", QStringLiteral("pending"));
    d.amount = text(order, "expected_amount");
    d.token = text(order, "token", QString::fromLatin1(kDefaultToken));
    d.chain = text(order, "chain").toUpper();
    d.address = text(order, "receive_address");
    d.orderId = text(order, "order_id");
    d.packageName = packageText(text(order, "package_id"), QStringLiteral("name"), text(order, "package_name"));
    return d;
}

HistoryLine PaymentTexts::describeHistoryEntry(const Json &entry)
{
    HistoryLine line;
    const QString status = text(entry, "status");
    const QString chain = text(entry, "chain");
    // Either mark is enough. An entry with chain "redeem" and status "pending" thus gets the
    // redeem layout, yet the pending text and tone below.
    line.isRedeem = status == QLatin1String("redeemed") || chain == QLatin1String("redeem");

    // A purchase reads like "Pro (10 USDC)"; a redeemed entry leaves the token out, as in "Pro
    // (30)". The name is the service's, without a table lookup.
    line.title = text(entry, "package_name") + QStringLiteral(" (") + text(entry, "expected_amount");
    if (!line.isRedeem)
        line.title += QLatin1Char(' ') + text(entry, "token");
    line.title += QLatin1Char(')');

    const QString id = text(entry, "order_id");
    const QString time = text(entry, "created_at");
    if (line.isRedeem)
        line.subtitle = velto::tr("redeem_item_sub", {{QStringLiteral("id"), id}, {QStringLiteral("time"), time}});
    else
        line.subtitle = id + QStringLiteral(" · ") + chain.toUpper() + QStringLiteral(" · ") + time;

    if (status == QLatin1String("redeemed")) {
        line.statusText = velto::tr("st_redeemed");
        line.tone = StatusTone::Green;
    } else if (status == QLatin1String("paid")) {
        line.statusText = velto::tr("st_paid");
        line.tone = StatusTone::Green;
    } else if (status == QLatin1String("pending")) {
        line.statusText = velto::tr("st_pending");
        line.tone = StatusTone::Amber;
    } else {
        // Catches every other status, so cancelled, unknown and absent ones are shown as expired
        // too.
        line.statusText = velto::tr("st_expired");
        line.tone = StatusTone::Grey;
    }
    return line;
}

QString PaymentTexts::withoutExceptionPrefix(const QString &text)
{
    // The prefix is removed wherever it first occurs, not only at the start: "Login: Exception:
    // timed out" becomes "Login: timed out". A second occurrence stays.
    const qsizetype at = text.indexOf(kExceptionPrefix);
    if (at < 0)
        return text;
    return text.left(at) + text.mid(at + kExceptionPrefix.size());
}

QString PaymentTexts::shownFailure(const std::exception &error)
{
    return withoutExceptionPrefix(errorDisplayText(error));
}

} // namespace velto
