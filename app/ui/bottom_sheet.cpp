#include "app/ui/bottom_sheet.h"

#include "app/ui/theme.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace velto {

namespace {
// The strip above the content that holds the drag handle.
constexpr int kHandleAreaHeight = 24;
// A drag past this share of the sheet's height closes it on release.
constexpr double kDragCloseShare = 0.3;
} // namespace

BottomSheet::BottomSheet(QWidget *anyWidgetInWindow)
    : ModalOverlay(anyWidgetInWindow, Theme::kSheetAnimation)
{
    setObjectName(QStringLiteral("bottomSheet"));
    QWidget *p = panel();
    Theme::applyDarkSurface(p);
    p->setAutoFillBackground(false);
    auto *layout = new QVBoxLayout(p);
    layout->setContentsMargins(0, 0, 0, Theme::kPad);
    layout->setSpacing(0);

    m_handleArea = new QWidget(p);
    m_handleArea->setObjectName(QStringLiteral("sheetDragHandle"));
    m_handleArea->setFixedHeight(kHandleAreaHeight);
    m_handleArea->setCursor(Qt::OpenHandCursor);
    m_handleArea->installEventFilter(this);
    layout->addWidget(m_handleArea);

    m_scroll = new QScrollArea(p);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The panel is sized from the content; the scroll area takes what is
    // left and never asks for a minimum of its own.
    m_scroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setAutoFillBackground(false);
    m_content = new QWidget;
    m_content->setObjectName(QStringLiteral("sheetContent"));
    m_content->setAutoFillBackground(false);
    m_contentLayout = new QVBoxLayout(m_content);
    m_contentLayout->setContentsMargins(Theme::kPad, 0, Theme::kPad, 0);
    m_contentLayout->setSpacing(Theme::kPadSmall + 4);
    m_contentLayout->setAlignment(Qt::AlignTop);
    m_scroll->setWidget(m_content);
    Theme::makeScrollAreaTransparent(m_scroll, m_content, Surface::Dark);
    // The scroll area would hold the content at the height its wrapped
    // labels need at their narrowest; its height follows its width instead.
    m_content->setMinimumHeight(1);
    m_content->installEventFilter(this);
    layout->addWidget(m_scroll);
}

void BottomSheet::setContent(QWidget *widget)
{
    m_contentLayout->addWidget(widget);
}

BottomSheet *BottomSheet::containing(QWidget *widget)
{
    for (QWidget *w = widget; w; w = w->parentWidget())
        if (auto *sheet = qobject_cast<BottomSheet *>(w))
            return sheet;
    return nullptr;
}

void BottomSheet::setHeightShares(double initial, double minimum, double maximum)
{
    m_minShare = std::clamp(minimum, 0.05, 1.0);
    m_maxShare = std::clamp(maximum, m_minShare, 1.0);
    m_share = std::clamp(initial, m_minShare, m_maxShare);
    relayout();
}

int BottomSheet::panelHeight() const
{
    if (m_share > 0.0)
        return std::max(kHandleAreaHeight, int(height() * m_share));
    const int maxHeight = int(height() * Theme::kSheetMaxHeightShare);
    // Measured as if the scroll bar took its width: content that fits so
    // fits without one too, and a bar never appears for a few pixels. The
    // scroll area never gives the content less than its minimum, so a panel
    // measured below it would scroll.
    const int reserve = m_scroll->verticalScrollBar()->sizeHint().width();
    const int contentHeight = std::max(preferredHeight(m_content, std::max(1, width() - reserve)),
                                       m_content->minimumSizeHint().height());
    const int wanted = kHandleAreaHeight + contentHeight + Theme::kPad;
    return std::clamp(wanted, kHandleAreaHeight, std::max(kHandleAreaHeight, maxHeight));
}

QRect BottomSheet::panelGeometry(qreal progress) const
{
    const int h = panelHeight();
    const int shown = int(h * progress) - m_dragOffset;
    return QRect(0, height() - std::max(0, shown), width(), h);
}

bool BottomSheet::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_handleArea) {
        switch (event->type()) {
        case QEvent::Paint: {
            QPainter painter(m_handleArea);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(Theme::homeSecondaryText());
            const QRectF bar((m_handleArea->width() - Theme::kDragHandleWidth) / 2.0,
                             (kHandleAreaHeight - Theme::kDragHandleHeight) / 2.0, Theme::kDragHandleWidth,
                             Theme::kDragHandleHeight);
            painter.drawRoundedRect(bar, Theme::kDragHandleHeight / 2.0, Theme::kDragHandleHeight / 2.0);
            return true;
        }
        case QEvent::MouseButtonPress:
            m_dragStartY = static_cast<QMouseEvent *>(event)->globalPosition().toPoint().y();
            m_dragOffset = 0;
            m_dragStartShare = m_share;
            return true;
        case QEvent::MouseMove:
            if (m_dragStartY >= 0) {
                const int moved = static_cast<QMouseEvent *>(event)->globalPosition().toPoint().y() - m_dragStartY;
                if (m_share > 0.0 && height() > 0) {
                    // A sheet of set height grows and shrinks within its
                    // range; past its minimum it follows the finger down.
                    const double wanted = m_dragStartShare - double(moved) / height();
                    m_share = std::clamp(wanted, m_minShare, m_maxShare);
                    m_dragOffset = std::max(0, int((m_minShare - wanted) * height()));
                } else {
                    m_dragOffset = std::max(0, moved);
                }
                relayout();
            }
            return true;
        case QEvent::MouseButtonRelease: {
            const bool farEnough = m_dragOffset > panelHeight() * kDragCloseShare;
            m_dragStartY = -1;
            m_dragOffset = 0;
            if (farEnough && isDismissible())
                dismiss();
            else
                relayout();
            return true;
        }
        default:
            break;
        }
    }
    return ModalOverlay::eventFilter(watched, event);
}

void BottomSheet::paintPanel(QPainter &painter, const QRect &rect)
{
    const qreal r = Theme::kSheetCornerRadius;
    QPainterPath path;
    path.moveTo(rect.left(), rect.bottom() + 1);
    path.lineTo(rect.left(), rect.top() + r);
    path.arcTo(QRectF(rect.left(), rect.top(), 2 * r, 2 * r), 180, -90);
    path.lineTo(rect.right() + 1 - r, rect.top());
    path.arcTo(QRectF(rect.right() + 1 - 2 * r, rect.top(), 2 * r, 2 * r), 90, -90);
    path.lineTo(rect.right() + 1, rect.bottom() + 1);
    path.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::homeBackground());
    painter.drawPath(path);
}

} // namespace velto
