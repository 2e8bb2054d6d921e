/*
 * Joins a NodeListModel and a NodeListDelegate into a scrolling list and runs single latency
 * tests. Mouse clicks and keys end in the same three signals; the view switches or deletes nothing
 * itself, so the receiver has to act and update the model. testNode() marks the node's key in the
 * model, whose testingChanged signal starts and stops the one animation that turns the spinners.
 */
#include "app/screens/node_list_view.h"

#include "app/engine/engine_service.h"
#include "app/screens/node_list_delegate.h"
#include "app/screens/node_list_model.h"
#include "app/subscriptions/node_latency_probe.h"
#include "app/ui/mounted_guard.h"
#include "app/ui/theme.h"

#include <QKeyEvent>
#include <QScrollBar>
#include <QVariantAnimation>

namespace velto {

NodeListView::NodeListView(const EngineService &engine, bool withDelete, QWidget *parent)
    : QListView(parent), m_engine(engine), m_withDelete(withDelete)
{
    m_model = new NodeListModel(this);
    m_delegate = new NodeListDelegate(withDelete, this);
    setModel(m_model);
    setItemDelegate(m_delegate);
    // Every row has the same height: the view lays out 10,000 rows without
    // asking each for its size.
    setUniformItemSizes(true);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalScrollBar()->setSingleStep(NodeListDelegate::kRowHeight / 3);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without selection the view still has a current index, which is what keyPressEvent() acts on.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setAutoFillBackground(true);
    QPalette pal = viewport()->palette();
    pal.setColor(QPalette::Base, Theme::pageBackground());
    viewport()->setPalette(pal);

    m_turn = new QVariantAnimation(this);
    m_turn->setStartValue(0.0);
    m_turn->setEndValue(360.0);
    m_turn->setDuration(int(Theme::kSpinnerTurn.count()));
    // Loops without end; testingChanged(false) stops it.
    m_turn->setLoopCount(-1);
    connect(m_turn, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_delegate->setSpinnerAngle(v.toReal());
        // The angle is no model data, so the viewport is repainted directly, without a dataChanged
        // for each turning row.
        viewport()->update();
    });
    connect(m_model, &NodeListModel::testingChanged, this, [this](bool any) {
        if (any)
            m_turn->start();
        else
            m_turn->stop();
    });

    connect(m_delegate, &NodeListDelegate::chipClicked, this, &NodeListView::chipClicked);
    connect(m_delegate, &NodeListDelegate::switchToggled, this, &NodeListView::switchToggled);
    connect(m_delegate, &NodeListDelegate::deleteClicked, this, &NodeListView::deleteClicked);
}

// Takes the node by value because the coroutine can outlive the caller's variables while it waits.
// The key is worked out first, since the record is then moved into the probe.
QCoro::Task<> NodeListView::testNode(NodeRecord node)
{
    const std::string key = nodeKey(node);
    if (m_model->isTesting(key))
        co_return;
    const MountedGuard guard(this);
    NodeListModel *model = m_model;
    model->setTesting(key, true);
    const int result = co_await probeNodeLatency(std::move(node), m_engine.session());
    // The view may be destroyed during the wait, and the model goes with it as its child. Nothing
    // of either may be touched before this check.
    if (!guard)
        co_return;
    model->setTesting(key, false);
    model->setLatency(key, result);
}

QRect NodeListView::chipRect(int row) const
{
    const QModelIndex at = m_model->index(row);
    return m_delegate->partsOf(visualRect(at), at).chip;
}

QRect NodeListView::switchRect(int row) const
{
    const QModelIndex at = m_model->index(row);
    return m_delegate->partsOf(visualRect(at), at).toggle;
}

QRect NodeListView::deleteRect(int row) const
{
    const QModelIndex at = m_model->index(row);
    return m_delegate->partsOf(visualRect(at), at).remove;
}

void NodeListView::keyPressEvent(QKeyEvent *event)
{
    const QModelIndex current = currentIndex();
    if (current.isValid()) {
        const int row = current.row();
        switch (event->key()) {
        case Qt::Key_Space:
            emit switchToggled(row, !m_model->row(row).enabled);
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Return is used up even when the chip cannot be tapped; Delete without deletable
            // nodes goes on to QListView instead.
            if (m_model->chipOf(row).tappable)
                emit chipClicked(row);
            return;
        case Qt::Key_Delete:
            if (m_withDelete) {
                emit deleteClicked(row);
                return;
            }
            break;
        default:
            break;
        }
    }
    QListView::keyPressEvent(event);
}

} // namespace velto
