#pragma once

#include "app/core/json.h"

#include <QString>
#include <exception>

namespace velto {

// How a status or entry is coloured; the screens map it to the theme.
enum class StatusTone { Green, Amber, Grey, Red };

// One order as the order view shows it, with absent values as empty texts.
struct OrderDisplay {
    QString status;      // "pending" when absent
    QString amount;
    QString token;       // "USDC" when absent
    QString chain;       // upper case
    QString address;
    QString orderId;
    QString packageName; // from the text table when it knows the package

    bool isPaid() const { return status == QLatin1String("paid"); }
    bool isExpired() const { return status == QLatin1String("expired"); }
};

// One entry of the payment and redeem history as its card shows it.
struct HistoryLine {
    bool isRedeem = false;
    QString title;
    QString subtitle;
    QString statusText;
    StatusTone tone = StatusTone::Grey;
};

// The payment screens' texts: package and chain names with the server's own
// words as fallback, prices, the countdown, orders and history entries, and
// failures as these screens show them.
class PaymentTexts {
public:
    PaymentTexts() = delete;

    static constexpr const char *kDefaultToken = "USDC";

    // tr("pkg_<id>_<part>"), or serverText when the table lacks the key.
    static QString packageText(const QString &id, const QString &part, const QString &serverText);
    // tr("chain_<chain in lower case>"), or label when the table lacks it.
    static QString chainLabel(const QString &chain, const QString &label);
    // "$" and the price rounded to a whole number; empty when the package has
    // no numeric price.
    static QString priceText(const Json &package);
    // Whole minutes (at least two digits), ":", seconds (two digits).
    static QString formatCountdown(int seconds);

    static OrderDisplay describeOrder(const Json &order);
    static HistoryLine describeHistoryEntry(const Json &entry);

    // The failure's display text without its first "Exception: ".
    static QString shownFailure(const std::exception &error);
    static QString withoutExceptionPrefix(const QString &text);

    // A member's text form; empty when absent or null.
    static QString text(const Json &object, const char *key, const QString &fallback = {});
};

} // namespace velto
