#pragma once

#include "app/ui/pending_result.h"

#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <chrono>
#include <optional>

class QPainter;
class QVariantAnimation;

namespace velto {

// A modal layer over the whole window content: a black scrim and one panel
// (a bottom sheet or a dialog card). A tap on the scrim or Escape dismisses
// it unless it is made non-dismissible; closing hands an optional result to
// the coroutine awaiting result(). The layer deletes itself once closed.
class ModalOverlay : public QWidget {
    Q_OBJECT
public:
    ~ModalOverlay() override;

    // Shows the layer over the window's content and moves the focus into it.
    void open();
    // Closes with `result` (nothing: dismissed). Only the first call counts.
    void finish(std::optional<QVariant> result = std::nullopt);
    // Escape or a tap on the scrim: closes without a result when dismissible.
    void dismiss();

    void setDismissible(bool dismissible) { m_dismissible = dismissible; }
    bool isDismissible() const { return m_dismissible; }
    bool isClosing() const { return m_closing; }

    // The result, once the layer has closed (nothing when dismissed).
    QCoro::Task<std::optional<QVariant>> result() const { return m_result.wait(); }

    QWidget *panel() const { return m_panel; }
    // 0 (hidden) .. 1 (fully shown): drives the scrim and the panel's entry.
    qreal progress() const { return m_progress; }

    // The topmost layer of a window that is not closing, if any.
    static ModalOverlay *topmost(QWidget *anyWidgetInWindow);

signals:
    void closed();

protected:
    ModalOverlay(QWidget *anyWidgetInWindow, std::chrono::milliseconds animation);

    // Where the panel sits in this layer at `progress`.
    virtual QRect panelGeometry(qreal progress) const = 0;
    // Paints the panel's background (rounded card, sheet shape).
    virtual void paintPanel(QPainter &painter, const QRect &rect) = 0;
    // Lays the panel out again (content or window size changed).
    void relayout();
    // The height the panel's content wants at a width.
    static int preferredHeight(QWidget *content, int width);

    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setProgress(qreal progress);
    void animateTo(qreal target);

    QPointer<QWidget> m_host;
    QWidget *m_panel = nullptr;
    QVariantAnimation *m_animation = nullptr;
    std::chrono::milliseconds m_duration;
    qreal m_progress = 0.0;
    bool m_dismissible = true;
    bool m_closing = false;
    QPointer<QWidget> m_previousFocus;
    PendingResult<QVariant> m_result;
};

} // namespace velto
