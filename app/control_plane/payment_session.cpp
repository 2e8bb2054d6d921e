/*
 * Runs a payment from the first configuration request to a paid order and tells the dialog when to
 * redraw. The load, create and verify coroutines copy their inputs from the members, await the
 * service, then check that the session still exists and is open before they write members and call
 * update(). A created order starts two timers: one counts down to a deadline, the other polls the
 * service, and both stop once a reply makes the order final. Polls also carry a sequence number
 * and a run guard, which keep late replies from disturbing the order on screen.
 */
#include "app/control_plane/payment_session.h"

#include "app/control_plane/account_identity.h"
#include "app/control_plane/payment_texts.h"
#include "app/control_plane/payments_api_client.h"
#include "app/core/node_record.h"
#include "app/core/text_table.h"
#include "app/platform/clock.h"
#include "app/platform/detached.h"
#include "app/platform/velto_error.h"

#include <cmath>
#include <limits>

namespace velto {

namespace {

const char *const kTag = "PAYMENT";

// QPointer turns null when the session is destroyed, so the null test must come first. Coroutines
// call this after an await, before they touch a member.
bool isOpenSession(const QPointer<PaymentSession> &session)
{
    return session && session->isOpen();
}

// A list member of the configuration: absent gives an empty list; anything
// but a list of objects is a malformed configuration.
std::vector<Json> objectList(const Json &config, const char *key)
{
    std::vector<Json> out;
    auto it = config.find(key);
    if (it == config.end() || it->is_null())
        return out;
    if (!it->is_array())
        throw VeltoError(QStringLiteral("Malformed payment configuration: %1 is not a list").arg(QString::fromLatin1(key)));
    for (const Json &item : *it) {
        if (!item.is_object())
            throw VeltoError(QStringLiteral("Malformed payment configuration: an entry of %1 is not an object")
                                 .arg(QString::fromLatin1(key)));
        out.push_back(item);
    }
    return out;
}

// More lenient than objectList: a missing or malformed token list gives an empty one instead of
// failing the whole configuration. When a chain becomes selected, an empty list is replaced by
// kDefaultToken.
QStringList tokensOf(const Json &channel)
{
    QStringList tokens;
    auto it = channel.find("tokens");
    if (it == channel.end() || !it->is_array())
        return tokens;
    for (const Json &token : *it)
        tokens << qstr(jsonTextForm(token));
    return tokens;
}

// The whole seconds of a number, never negative; none for anything else.
std::optional<int> wholeSeconds(const Json &object, const char *key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return std::nullopt;
    const double value = it->get<double>();
    if (!std::isfinite(value) || value <= 0)
        return 0;
    // Clamped first, because converting a double beyond the range of int is undefined behaviour.
    if (value >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return int(std::trunc(value));
}

Json orderOf(const Json &reply)
{
    auto it = reply.is_object() ? reply.find("order") : reply.end();
    if (!reply.is_object() || it == reply.end() || !it->is_object())
        throw VeltoError(QStringLiteral("The reply holds no order"));
    return *it;
}

// These statuses both stop the timers and lock the order against later replies, so a status added
// here gets both effects.
bool endsPolling(const QString &status)
{
    return status == QLatin1String("paid") || status == QLatin1String("expired") ||
           status == QLatin1String("cancelled");
}

} // namespace

// The timers are only configured here; startOrderTimers() starts them once there is an order to
// follow.
PaymentSession::PaymentSession(AccountIdentity &identity, ControlPlaneApi controlPlane, QString region,
                               std::function<void()> onChanged, bool showHistory, QObject *parent)
    : QObject(parent), m_identity(&identity), m_controlPlane(std::move(controlPlane)), m_region(std::move(region)), m_onChanged(std::move(onChanged)), m_showHistoryOnOpen(showHistory)
{
    m_countdownTimer.setInterval(kCountdownInterval);
    m_pollTimer.setInterval(kPollInterval);
    connect(&m_countdownTimer, &QTimer::timeout, this, &PaymentSession::countdownTick);
    connect(&m_pollTimer, &QTimer::timeout, this, &PaymentSession::pollTick);
}

PaymentSession::~PaymentSession() = default;

// The two loads run side by side and may finish in either order. The view is Loading until the
// configuration is in, even when the history arrives first.
void PaymentSession::open()
{
    runDetached(loadPaymentConfig(), kTag);
    if (m_showHistoryOnOpen)
        runDetached(loadOrderHistory(), kTag);
}

// Requests under way are not cancelled; their coroutines find the session closed when they resume.
// Nothing sets m_closed back, so a closed session stays closed.
void PaymentSession::close()
{
    m_closed = true;
    stopTimers();
}

bool PaymentSession::isOpen() const
{
    return !m_closed && (!m_mounted || m_mounted());
}

PaymentSession::View PaymentSession::view() const
{
    if (m_loading)
        return View::Loading;
    // An order on screen is never covered by the history: its amount and
    // address must stay in reach while it runs, and its success shows.
    if (m_order)
        return orderStatus() == QLatin1String("paid") ? View::Paid : View::Order;
    if (m_historyShown)
        return View::History;
    return View::Form;
}

QString PaymentSession::orderStatus() const
{
    if (!m_order)
        return {};
    return PaymentTexts::text(*m_order, "status", QStringLiteral("pending"));
}

QStringList PaymentSession::tokensOfSelectedChain() const
{
    for (const Json &channel : m_channels)
        if (PaymentTexts::text(channel, "chain") == m_selectedChain)
            return tokensOf(channel);
    return {QString::fromLatin1(PaymentTexts::kDefaultToken)};
}

void PaymentSession::selectPackage(const QString &packageId)
{
    m_selectedPackageId = packageId;
    update();
}

// The token is reset along with the chain, because the old one may not exist on the new chain. A
// chain that is not in the configuration leaves both choices as they were.
void PaymentSession::selectChain(const QString &chain)
{
    for (const Json &channel : m_channels) {
        if (PaymentTexts::text(channel, "chain") != chain)
            continue;
        const QStringList tokens = tokensOf(channel);
        m_selectedChain = chain;
        m_selectedToken = tokens.isEmpty() ? QString::fromLatin1(PaymentTexts::kDefaultToken) : tokens.first();
        update();
        return;
    }
}

void PaymentSession::selectToken(const QString &token)
{
    m_selectedToken = token;
    update();
}

void PaymentSession::showForm()
{
    m_historyShown = false;
    update();
}

QCoro::Task<> PaymentSession::loadPaymentConfig()
{
    QPointer<PaymentSession> self(this);
    // Copies live in the coroutine frame, so the request's arguments stay valid if the session is
    // destroyed during the await. The identity is held by reference and has to outlive the
    // request.
    const QString region = m_region;
    AccountIdentity &identity = *m_identity;
    const ControlPlaneApi controlPlane = m_controlPlane;
    m_loading = true;
    m_errorText.reset();
    update();

    std::optional<QString> failure;
    Json config;
    std::vector<Json> channels;
    std::vector<Json> packages;
    try {
        config = co_await PaymentsApiClient::fetchPaymentConfig(identity, controlPlane, region);
        // Parsed inside the try block and into locals, so a malformed list is shown like a failed
        // request and no half-read configuration reaches the members.
        channels = objectList(config, "channels");
        packages = objectList(config, "packages");
    } catch (const std::exception &e) {
        failure = PaymentTexts::shownFailure(e);
    }
    // From here on members may be used again; before this check `this` may already be gone.
    if (!isOpenSession(self))
        co_return;
    m_loading = false;
    if (failure) {
        m_errorText = failure;
        update();
        co_return;
    }
    auto enabled = config.find("enabled");
    // Payments count as enabled only for a boolean true: an absent member, 1 or "true" all leave
    // them closed.
    m_payEnabled = enabled != config.end() && enabled->is_boolean() && enabled->get<bool>();
    m_channels = std::move(channels);
    m_packages = std::move(packages);
    // The first package and channel become the initial choice. With an empty list the choice stays
    // as it was, and onCreateOrder() does nothing while one is empty.
    if (!m_packages.empty())
        m_selectedPackageId = PaymentTexts::text(m_packages.front(), "id");
    if (!m_channels.empty()) {
        m_selectedChain = PaymentTexts::text(m_channels.front(), "chain");
        const QStringList tokens = tokensOf(m_channels.front());
        m_selectedToken = tokens.isEmpty() ? QString::fromLatin1(PaymentTexts::kDefaultToken) : tokens.first();
    }
    update();
}

QCoro::Task<> PaymentSession::loadOrderHistory()
{
    QPointer<PaymentSession> self(this);
    const QString region = m_region;
    AccountIdentity &identity = *m_identity;
    const ControlPlaneApi controlPlane = m_controlPlane;
    std::optional<QString> failure;
    std::vector<Json> list;
    try {
        list = co_await PaymentsApiClient::fetchOrders(identity, controlPlane, region);
    } catch (const std::exception &e) {
        failure = PaymentTexts::shownFailure(e);
    }
    if (!isOpenSession(self))
        co_return;
    // Unlike a configuration failure this goes to the message sink, leaving the form's error text
    // and an earlier history untouched.
    if (failure) {
        showMessage(velto::tr("pay_load_hist_fail", {{QStringLiteral("err"), *failure}}));
        co_return;
    }
    m_history = std::move(list);
    // A history asked for before an order was created (or while one is being
    // created) is kept for later; it does not take the order's place.
    if (m_order || m_creating) {
        update();
        co_return;
    }
    m_historyShown = true;
    update();
}

QCoro::Task<> PaymentSession::onCreateOrder()
{
    if (m_selectedPackageId.isEmpty() || m_selectedChain.isEmpty() || m_selectedToken.isEmpty())
        co_return;
    QPointer<PaymentSession> self(this);
    const QString region = m_region;
    AccountIdentity &identity = *m_identity;
    const ControlPlaneApi controlPlane = m_controlPlane;
    // The order is made for the choices at the time of the call, even if the user selects
    // something else while the request runs.
    const QString packageId = m_selectedPackageId;
    const QString chain = m_selectedChain;
    const QString token = m_selectedToken;
    // loadOrderHistory() reads this flag too, so that a history arriving during the request does
    // not take over the view.
    m_creating = true;
    m_errorText.reset();
    update();

    std::optional<QString> failure;
    Json newOrder;
    try {
        const Json reply = co_await PaymentsApiClient::createOrder(identity, controlPlane, chain, region, packageId, token);
        newOrder = orderOf(reply);
    } catch (const std::exception &e) {
        failure = PaymentTexts::shownFailure(e);
    }
    if (!isOpenSession(self))
        co_return;
    m_creating = false;
    if (failure) {
        m_errorText = failure;
        update();
        co_return;
    }
    m_order = newOrder;
    // Creating an order leaves the history, whatever was asked meanwhile.
    m_historyShown = false;
    // Set before update(), so the first look at the order already has its own countdown. A reply
    // with 600 gives 600 seconds, one without the member gives 1800, and a 0 stays 0.
    setRemaining(wholeSeconds(newOrder, "remaining_seconds").value_or(kDefaultOrderSeconds));
    update();
    startOrderTimers(PaymentTexts::text(newOrder, "order_id"));
}

// The first poll comes one interval after the start, not at once. The sequence numbers run on
// across orders, so m_newestApplied needs no reset.
void PaymentSession::startOrderTimers(const QString &orderId)
{
    stopTimers();
    // Polls still under way are for the order shown before.
    m_orderRuns.advance();
    // Goes together with the new run: polls of the old run no longer decrement the counter, so
    // without the reset it would stay above 0 and block every tick.
    m_pollsInFlight = 0;
    m_polledOrderId = orderId;
    m_countdownTimer.start();
    m_pollTimer.start();
}

void PaymentSession::stopTimers()
{
    m_countdownTimer.stop();
    m_pollTimer.stop();
}

void PaymentSession::setRemaining(int seconds)
{
    m_remainingSeconds = std::max(0, seconds);
    // Widened to 64 bits before the multiplication, since a count near the int maximum times 1000
    // would overflow. With 1800 seconds at clock 1000000 the deadline is 2800000.
    m_deadlineMs = Clock::nowMs() + qint64(m_remainingSeconds) * 1000;
}

void PaymentSession::countdownTick()
{
    // Reaching 0 does not expire the order; its status changes only through a poll's reply.
    if (!isOpen() || m_remainingSeconds <= 0)
        return;
    // From the deadline rather than one second per tick, so a late or
    // missed tick (a busy loop, a sleeping machine) does not slow the clock.
    const qint64 leftMs = m_deadlineMs - Clock::nowMs();
    // Rounded to the nearest second, so a tick a few milliseconds late does not skip one: 1798997
    // ms left shows 1799, where truncation would show 1798.
    const qint64 left = leftMs <= 0 ? 0 : (leftMs + 500) / 1000;
    // A tick never raises the count, even when the clock is set back. Only setRemaining() can do
    // that.
    if (left >= m_remainingSeconds)
        return;
    m_remainingSeconds = int(left);
    emit countdownChanged();
}

void PaymentSession::pollTick()
{
    // Covers a dialog whose mounted check turned false without a call to close().
    if (!isOpen()) {
        stopTimers();
        return;
    }
    // One poll at a time: a slow one (time limit, failover, a ticket
    // refresh) answers for the ticks that pass meanwhile.
    if (m_pollsInFlight > 0)
        return;
    runDetached(pollOrder(m_polledOrderId), kTag);
}

// Not a coroutine itself: it counts and numbers the poll at once, then hands copies to the static
// pollOrderFor(), which needs no live session.
QCoro::Task<> PaymentSession::pollOrder(QString orderId)
{
    ++m_pollsInFlight;
    // Numbered at the start, not at the reply, so the poll started last counts as newest. Numbers
    // begin at 1, above the initial m_newestApplied of 0.
    const PollStart start{++m_pollsStarted, m_orderRuns.take()};
    return pollOrderFor(QPointer<PaymentSession>(this), *m_identity, m_controlPlane, std::move(orderId), m_region, m_onChanged, start);
}

bool PaymentSession::applyPollReply(const QString &orderId, const Json &fresh, int sequence)
{
    // A reply for an order the dialog has left (Change Plan, a newer order)
    // must not bring that order back on screen.
    if (!m_order || PaymentTexts::text(*m_order, "order_id") != orderId)
        return false;
    // Paid, expired and cancelled are final.
    if (endsPolling(orderStatus()))
        return false;
    const QString status = PaymentTexts::text(fresh, "status", QStringLiteral("pending"));
    // Say poll 4 is slow and poll 5 has been applied: a pending reply from 4 is dropped, but a
    // paid one still applies.
    if (sequence <= m_newestApplied && !endsPolling(status))
        return false;
    // The maximum keeps the mark at 5 when the older poll 4 is applied for its final status.
    m_newestApplied = std::max(m_newestApplied, sequence);
    m_order = fresh;
    // Without a usable number the current deadline keeps running.
    if (const auto remaining = wholeSeconds(fresh, "remaining_seconds")) {
        setRemaining(*remaining);
        emit countdownChanged();
    }
    if (endsPolling(status))
        stopTimers();
    update();
    return true;
}

QCoro::Task<> PaymentSession::pollOrderFor(QPointer<PaymentSession> self, AccountIdentity &identity,
                                           ControlPlaneApi controlPlane,
                                           QString orderId, QString region, std::function<void()> onChanged,
                                           PollStart start)
{
    Json reply;
    Json fresh;
    bool failed = false;
    try {
        reply = co_await PaymentsApiClient::fetchOrder(identity, controlPlane, orderId, region);
        fresh = orderOf(reply);
    } catch (const std::exception &) {
        failed = true;
    }
    // Runs after a failure as well, or pollTick() would wait forever for a poll that has ended. A
    // stale poll is skipped because its count was already reset, and decrementing would make it
    // negative.
    if (self && start.orderRun.isCurrent())
        --self->m_pollsInFlight;
    // A failure is silent: the next tick tries again.
    if (failed || !isOpenSession(self))
        co_return;
    self->applyPollReply(orderId, fresh, start.sequence);
    const QString status = PaymentTexts::text(fresh, "status", QStringLiteral("pending"));
    // A payment changes the account once, whether its order is still on
    // screen or was left (or shows as expired): the first reply that says so
    // updates the figures and tells the opener.
    if (status != QLatin1String("paid") || self->m_accountedOrders.contains(orderId))
        co_return;
    // Marked before the await below, so a second poll that sees the order paid during that time
    // does not account for it again.
    self->m_accountedOrders.insert(orderId);
    // The account sent with the reply spares a further request; without one the server is asked.
    auto account = reply.find("account");
    if (account != reply.end() && account->is_object())
        identity.applyAccountUpdate(*account);
    else
        co_await identity.verifyWithServer(controlPlane, region);
    // Uses the frame's own copy and not self, because the session may be destroyed during the
    // await above.
    if (onChanged)
        onChanged();
}

QCoro::Task<> PaymentSession::onVerifyTx()
{
    // Fixed before the request, so the hash is checked against the order it was entered for even
    // if the user leaves that order meanwhile.
    const QString orderId = m_order ? PaymentTexts::text(*m_order, "order_id") : QString();
    const QString hash = m_txHashText.trimmed();
    if (orderId.isEmpty() || hash.isEmpty())
        co_return;
    QPointer<PaymentSession> self(this);
    const QString region = m_region;
    AccountIdentity &identity = *m_identity;
    const ControlPlaneApi controlPlane = m_controlPlane;
    m_verifyingTx = true;
    update();

    std::optional<QString> failure;
    try {
        co_await PaymentsApiClient::verifyOrderTx(identity, controlPlane, orderId, hash, region);
    } catch (const std::exception &e) {
        failure = PaymentTexts::shownFailure(e);
    }
    // At once, newer than any timer poll under way, whose reply then no
    // longer applies when it comes later.
    if (!failure && isOpenSession(self)) {
        // The verification reply itself changes no order; this poll fetches the result. If the
        // order was left meanwhile, applyPollReply() refuses the reply by its id.
        QCoro::Task<> poll = self->pollOrder(orderId);
        co_await std::move(poll);
    }
    // Checked again because the poll was another await. The message reports the verification
    // alone, not how the poll went.
    if (!isOpenSession(self))
        co_return;
    m_verifyingTx = false;
    update();
    showMessage(failure ? *failure : velto::tr("tx_verified_ok"));
}

// The package, chain and token choices survive, so the form returns as it was left. A poll still
// under way can no longer change the screen, but may still account for a payment of the order left
// behind.
void PaymentSession::changePlan()
{
    stopTimers();
    m_orderRuns.advance();
    m_pollsInFlight = 0;
    m_polledOrderId.clear();
    m_order.reset();
    m_txHashText.clear();
    update();
}

void PaymentSession::update()
{
    if (isOpen())
        emit changed();
}

// Without a sink, or once the dialog is closed, the text is dropped.
void PaymentSession::showMessage(const QString &text)
{
    if (m_showMessage && isOpen())
        m_showMessage(text);
}

} // namespace velto
