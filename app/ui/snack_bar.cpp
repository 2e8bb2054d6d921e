/*
 * Shows short messages one at a time near the bottom of a window. show() appends to the queue, and
 * showNext() builds a view for the front message and starts a single-shot timer, whose timeout
 * drops the view and moves on to the next. A set m_view means that a message is on screen, which
 * makes show() wait. place() computes the bar's position, and runs again when the host is resized
 * or gains a child.
 */
#include "app/ui/fit_label.h"
#include "app/ui/snack_bar.h"

#include "app/ui/overlay_host.h"
#include "app/ui/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include <algorithm>

namespace velto {

namespace {

constexpr const char *kQueueName = "veltoSnackBarQueue";

// The bar itself: a rounded dark (or red) card holding one label.
class SnackView : public QWidget {
public:
    SnackView(QWidget *parent, QColor background) : QWidget(parent), m_background(std::move(background))
    {
        setObjectName(QStringLiteral("snackBar"));
        // Clicks go through the bar to the content it covers.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(m_background);
        p.drawRoundedRect(QRectF(rect()), 8, 8);
    }

private:
    QColor m_background;
};

} // namespace

SnackBarQueue *SnackBarQueue::of(QWidget *anyWidgetInWindow)
{
    QWidget *host = OverlayHost::of(anyWidgetInWindow);
    if (!host)
        return nullptr;
    // The queue is a direct child of its host, found again by its object name; that gives one
    // queue per host, deleted along with it.
    if (auto *existing = host->findChild<SnackBarQueue *>(QString::fromLatin1(kQueueName), Qt::FindDirectChildrenOnly))
        return existing;
    return new SnackBarQueue(host);
}

SnackBarQueue::SnackBarQueue(QWidget *host) : QObject(host), m_host(host)
{
    setObjectName(QString::fromLatin1(kQueueName));
    m_timer.setSingleShot(true);
    // A coarse timer, the default, may be off by five percent.
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(Theme::kSnackDuration);
    connect(&m_timer, &QTimer::timeout, this, &SnackBarQueue::expireCurrent);
    host->installEventFilter(this);
}

void SnackBarQueue::show(const QString &text, SnackStyle style)
{
    m_pending.push_back({text, style});
    if (!m_view)
        showNext();
}

void SnackBarQueue::expireCurrent()
{
    // Needed when the call does not come from the timer, or the old timeout would still be
    // running.
    m_timer.stop();
    if (!m_view)
        return;
    // Read before the label is cleared, as the signal below carries the text.
    const QString text = currentText();
    m_view->hide();
    m_view->deleteLater();
    m_view = nullptr;
    m_label = nullptr;
    emit expired(text);
    showNext();
}

QString SnackBarQueue::currentText() const
{
    return m_label ? m_label->text() : QString();
}

std::chrono::milliseconds SnackBarQueue::remaining() const
{
    // An inactive QTimer reports -1 as its remaining time; callers get 0 instead.
    if (!m_timer.isActive())
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(m_timer.remainingTime());
}

void SnackBarQueue::showNext()
{
    if (m_pending.empty() || !m_host)
        return;
    // Copied, since pop_front destroys the element.
    const Message message = m_pending.front();
    m_pending.pop_front();
    m_currentStyle = message.style;
    const QColor background =
        message.style == SnackStyle::Error ? Theme::colour(ThemeColour::Red) : Theme::snackBackground();
    auto *view = new SnackView(m_host, background);
    auto *layout = new QHBoxLayout(view);
    layout->setContentsMargins(Theme::kPad, 14, Theme::kPad, 14);
    m_label = new FitLabel(message.text, FitLabel::Mode::Wrap, 0, view);
    m_label->setObjectName(QStringLiteral("snackBarText"));
    m_label->setFont(Theme::font(TextRole::Body));
    QPalette pal = m_label->palette();
    pal.setColor(QPalette::WindowText, Theme::snackText());
    m_label->setPalette(pal);
    m_label->setAccessibleName(message.text);
    layout->addWidget(m_label);
    m_view = view;
    // Placed before show(), so the bar does not appear first at a default position; this needs
    // m_view set.
    place();
    view->show();
    view->raise();
    // Started when the message appears, so time spent waiting in the queue does not shorten its
    // display.
    m_timer.start();
    emit shown(message.text);
}

void SnackBarQueue::place()
{
    if (!m_view || !m_host)
        return;
    const int available = m_host->width() - 2 * Theme::kSnackMargin;
    // A host narrower than its two margins makes the available width negative; the lower bound of
    // 1 keeps the geometry valid.
    const int width = std::max(1, std::min(available, Theme::kSnackMaxWidth));
    const int height = m_view->layout()->hasHeightForWidth() ? m_view->layout()->totalHeightForWidth(width)
                                                              : m_view->sizeHint().height();
    int bottom = m_host->height() - Theme::kSnackMargin;
    // The bar goes above the highest visible widget marked to be kept clear: in a host 800 high
    // with such a widget at y 700, its bottom edge lies kPadSmall above 700.
    for (QWidget *kept : m_host->findChildren<QWidget *>()) {
        if (kept->property(kKeepClearProperty).toBool() && kept->isVisibleTo(m_host))
            bottom = std::min(bottom, kept->mapTo(m_host, QPoint(0, 0)).y() - Theme::kPadSmall);
    }
    // Centred: a bar 400 wide in a host of 1000 starts at x 300.
    m_view->setGeometry((m_host->width() - width) / 2, bottom - height, width, height);
    m_view->raise();
}

// ChildAdded arrives while the new child is still being constructed and before it is raised, so
// that placement is queued to put the bar on top afterwards.
bool SnackBarQueue::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_host && event->type() == QEvent::Resize)
        place();
    // A sheet or dialog opened while a message shows must not cover it.
    if (watched == m_host && event->type() == QEvent::ChildAdded && m_view)
        QMetaObject::invokeMethod(this, [this] { place(); }, Qt::QueuedConnection);
    return QObject::eventFilter(watched, event);
}

void showSnackBar(QWidget *context, const QString &text, SnackStyle style)
{
    // A null context has no queue, and the message is dropped.
    if (auto *queue = SnackBarQueue::of(context))
        queue->show(text, style);
}

} // namespace velto
