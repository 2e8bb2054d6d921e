/*
 * Runs one modal layer from opening to its own deletion. open() fits it to the host and animates
 * the progress from 0 to 1; finish() settles the result, returns the focus and animates to 0,
 * after which the layer deletes itself. Animation steps go through setProgress, which asks the
 * subclass for the panel's place and repaints the scrim. The event filter on host and panel keeps
 * the layout up to date and paints the panel's background.
 */
#include "app/ui/modal_overlay.h"

#include "app/ui/mounted_guard.h"
#include "app/ui/overlay_host.h"
#include "app/ui/theme.h"

#include <QApplication>
#include <QEasingCurve>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

namespace velto {

ModalOverlay::ModalOverlay(QWidget *anyWidgetInWindow, std::chrono::milliseconds animation)
    : QWidget(OverlayHost::of(anyWidgetInWindow)), m_host(parentWidget()), m_duration(animation)
{
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::StrongFocus);
    m_panel = new QWidget(this);
    m_panel->setObjectName(QStringLiteral("modalPanel"));
    m_panel->installEventFilter(this);
    if (m_host)
        m_host->installEventFilter(this);
    hide();
}

// After finish() this second settle changes nothing, as a result settles once.
ModalOverlay::~ModalOverlay()
{
    // A layer deleted without closing (its window went away) still answers.
    m_result.settle(std::nullopt);
}

void ModalOverlay::open()
{
    if (!m_host)
        return;
    // Remembered before setFocus below moves the focus into the layer; finish() gives it back if
    // that widget still exists.
    m_previousFocus = QApplication::focusWidget();
    setGeometry(m_host->rect());
    show();
    raise();
    relayout();
    setFocus(Qt::OtherFocusReason);
    animateTo(1.0);
}

void ModalOverlay::finish(std::optional<QVariant> result)
{
    if (m_closing)
        return;
    m_closing = true;
    // The layer lives on through its closing animation, so completions that ask a MountedGuard
    // must see it as gone from here on.
    MountedGuard::markUnmounted(this);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Waiters resume in a later turn of the event loop, so the focus change, the signal and the
    // animation start below come first.
    m_result.settle(std::move(result));
    if (m_previousFocus)
        m_previousFocus->setFocus(Qt::OtherFocusReason);
    emit closed();
    animateTo(0.0);
}

void ModalOverlay::dismiss()
{
    if (m_dismissible)
        finish(std::nullopt);
}

ModalOverlay *ModalOverlay::topmost(QWidget *anyWidgetInWindow)
{
    QWidget *host = OverlayHost::of(anyWidgetInWindow);
    if (!host)
        return nullptr;
    const auto children = host->children();
    // raise() moves a widget to the end of its parent's children, so the search from the back
    // meets the topmost layer first.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        auto *overlay = qobject_cast<ModalOverlay *>(*it);
        if (overlay && !overlay->isClosing() && overlay->isVisible())
            return overlay;
    }
    return nullptr;
}

void ModalOverlay::setProgress(qreal progress)
{
    m_progress = progress;
    relayout();
    update();
}

void ModalOverlay::animateTo(qreal target)
{
    // Closing halfway through the opening starts from the current progress: stopped at 0.4, the
    // new animation runs from 0.4 to 0 without a jump.
    if (m_animation) {
        m_animation->stop();
        m_animation->deleteLater();
        m_animation = nullptr;
    }
    auto *animation = new QVariantAnimation(this);
    animation->setStartValue(m_progress);
    animation->setEndValue(target);
    animation->setDuration(int(m_duration.count()));
    animation->setEasingCurve(target > m_progress ? QEasingCurve::OutCubic : QEasingCurve::InCubic);
    connect(animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setProgress(value.toReal()); });
    const bool closing = target <= 0.0;
    connect(animation, &QVariantAnimation::finished, this, [this, closing] {
        setProgress(closing ? 0.0 : 1.0);
        // Deferred, because this runs inside a signal of the animation, which is a child of the
        // layer.
        if (closing)
            deleteLater();
    });
    m_animation = animation;
    animation->start();
}

void ModalOverlay::relayout()
{
    if (m_host && geometry() != m_host->rect())
        setGeometry(m_host->rect());
    m_panel->setGeometry(panelGeometry(m_progress));
}

int ModalOverlay::preferredHeight(QWidget *content, int width)
{
    if (!content)
        return 0;
    if (content->hasHeightForWidth())
        return content->heightForWidth(width);
    if (QLayout *layout = content->layout(); layout && layout->hasHeightForWidth())
        return layout->totalHeightForWidth(width);
    return content->sizeHint().height();
}

void ModalOverlay::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), Theme::withAlpha(Qt::black, Theme::kScrimOpacity * m_progress));
}

void ModalOverlay::mousePressEvent(QMouseEvent *event)
{
    if (!m_panel->geometry().contains(event->position().toPoint()))
        dismiss();
    // Accepted even when nothing is dismissed, so the press does not travel on to the host under
    // the scrim.
    event->accept();
}

void ModalOverlay::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        // Escape ends here for a non-dismissible layer too; passed on, it could act on the page
        // below.
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool ModalOverlay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_host && event->type() == QEvent::Resize)
        relayout();
    // The filter runs before the panel handles its paint event, and child widgets are painted
    // later, on top of this background.
    if (watched == m_panel && event->type() == QEvent::Paint) {
        QPainter painter(m_panel);
        painter.setRenderHint(QPainter::Antialiasing);
        paintPanel(painter, m_panel->rect());
    }
    // Queued, because the filter sees the request before the watched widget does; by the later
    // turn its layout has taken in the change.
    if (watched != m_host && event->type() == QEvent::LayoutRequest)
        QMetaObject::invokeMethod(this, [this] { relayout(); }, Qt::QueuedConnection);
    return QWidget::eventFilter(watched, event);
}

} // namespace velto
