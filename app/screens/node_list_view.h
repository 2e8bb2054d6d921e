#pragma once

#include "app/core/node_record.h"

#include <QCoroTask>
#include <QListView>

class QVariantAnimation;

namespace velto {

class EngineService;

class NodeListDelegate;
class NodeListModel;

// The scrolling list of node cards: a NodeListModel drawn by a
// NodeListDelegate. Keyboard: Space switches the current node, Return
// tests it, Delete removes it where nodes may be deleted. The chips'
// spinners turn only while a single test runs.
class NodeListView : public QListView {
    Q_OBJECT
public:
    // Latency tests ask the engine of `engine`, which outlives the view.
    NodeListView(const EngineService &engine, bool withDelete, QWidget *parent = nullptr);

    NodeListModel *nodes() const { return m_model; }
    NodeListDelegate *delegate() const { return m_delegate; }

    // One latency test of `node`, its chip turning meanwhile; asked again
    // while it runs, it does nothing. The answer is dropped once the list's
    // screen has closed.
    QCoro::Task<> testNode(NodeRecord node);

    // Where the parts of a row lie in viewport coordinates (tests click them).
    QRect chipRect(int row) const;
    QRect switchRect(int row) const;
    QRect deleteRect(int row) const;

signals:
    void chipClicked(int row);
    void switchToggled(int row, bool value);
    void deleteClicked(int row);

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    const EngineService &m_engine;
    bool m_withDelete;
    NodeListModel *m_model = nullptr;
    NodeListDelegate *m_delegate = nullptr;
    QVariantAnimation *m_turn = nullptr;
};

} // namespace velto
