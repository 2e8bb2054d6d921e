/*
 * Keeps pages on a QStackedWidget and pairs a pushed page with a pending result in m_results.
 * close() settles that result, drops the entry and deletes the page later; a page destroyed some
 * other way is answered through forget(). The stack and the served areas carry a property pointing
 * back to the navigator, which of() looks for up the parent chain.
 */
#include "app/ui/navigator.h"

#include "app/ui/mounted_guard.h"
#include "app/ui/navigable_page.h"

#include <QStackedWidget>

namespace velto {

namespace {
constexpr const char *kNavigatorProperty = "velto_navigator";
} // namespace

Navigator::Navigator(QStackedWidget *stack, QObject *parent) : QObject(parent), m_stack(stack)
{
    stack->setProperty(kNavigatorProperty, QVariant::fromValue<QObject *>(this));
}

void Navigator::serveArea(QWidget *area)
{
    if (area)
        area->setProperty(kNavigatorProperty, QVariant::fromValue<QObject *>(this));
}

void Navigator::push(QWidget *page)
{
    if (!m_stack || !page)
        return;
    // Entered before the page is shown and topChanged is emitted, so a slot that closes the page
    // at once finds its result.
    m_results.emplace(page, PendingResult<QVariant>());
    // A page deleted by someone else still answers its waiter.
    connect(page, &QObject::destroyed, this, [this, page] { forget(page); });
    m_stack->addWidget(page);
    m_stack->setCurrentWidget(page);
    page->setFocus(Qt::OtherFocusReason);
    emit topChanged(page);
}

QCoro::Task<std::optional<QVariant>> Navigator::pushForResult(QWidget *page)
{
    push(page);
    // No entry means that push() refused the page or that it closed again during the push.
    auto it = m_results.find(page);
    if (it == m_results.end())
        co_return std::nullopt;
    // The pending result shares its state: copy it before waiting, the map
    // entry goes when the page closes.
    PendingResult<QVariant> pending = it->second;
    co_return co_await pending.wait();
}

bool Navigator::close(QWidget *page, std::optional<QVariant> result)
{
    if (!m_stack || !page)
        return false;
    const int index = m_stack->indexOf(page);
    // -1 is a page not on the stack, 0 the bottom page; neither is closed.
    if (index <= 0)
        return false;
    // Pages above it go first, without results.
    while (m_stack->count() - 1 > index)
        close(m_stack->widget(m_stack->count() - 1));
    MountedGuard::markUnmounted(page);
    if (auto it = m_results.find(page); it != m_results.end()) {
        it->second.settle(std::move(result));
        // Erased now, so the page's later destroyed signal finds nothing to settle in forget().
        m_results.erase(it);
    }
    m_stack->removeWidget(page);
    // removeWidget does not delete the page, and deferring it lets a page close itself from its
    // own handler.
    page->deleteLater();
    if (QWidget *now = top()) {
        now->setFocus(Qt::OtherFocusReason);
        // Sent for each page closed: with A, B, C on the stack, close(B) reports B after C has
        // gone, then A.
        emit topChanged(now);
    }
    return true;
}

bool Navigator::pop(std::optional<QVariant> result)
{
    return close(top(), std::move(result));
}

bool Navigator::back()
{
    QWidget *page = top();
    if (!page || depth() <= 1)
        return false;
    // NavigablePage is no QObject, hence dynamic_cast; a page returning false is closed here
    // without a result.
    if (auto *navigable = dynamic_cast<NavigablePage *>(page); navigable && navigable->handleBack())
        return true;
    return close(page);
}

int Navigator::depth() const
{
    return m_stack ? m_stack->count() : 0;
}

QWidget *Navigator::top() const
{
    if (!m_stack || m_stack->count() == 0)
        return nullptr;
    return m_stack->widget(m_stack->count() - 1);
}

QWidget *Navigator::bottom() const
{
    if (!m_stack || m_stack->count() == 0)
        return nullptr;
    return m_stack->widget(0);
}

Navigator *Navigator::of(QWidget *widget)
{
    for (QWidget *w = widget; w; w = w->parentWidget()) {
        const QVariant v = w->property(kNavigatorProperty);
        if (v.isValid())
            return qobject_cast<Navigator *>(v.value<QObject *>());
    }
    return nullptr;
}

// The page is already being destroyed, so its pointer serves as a map key and is not dereferenced.
void Navigator::forget(QWidget *page)
{
    auto it = m_results.find(page);
    if (it == m_results.end())
        return;
    it->second.settle(std::nullopt);
    m_results.erase(it);
}

} // namespace velto
