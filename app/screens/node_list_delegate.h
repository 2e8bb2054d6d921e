#pragma once

#include <QStyledItemDelegate>

namespace velto {

// Paints a node row as a card: the name (dimmed when switched off) with
// the protocol badge, the address line below, and at the right the latency
// chip, the switch and, where nodes may be deleted, a delete button. Clicks
// on those three are reported by row; nothing is a widget, so a list of
// ten thousand nodes costs ten thousand rows of data, not of widgets.
class NodeListDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 64; // a two-line card of 56 px and its gap
    static constexpr int kCardGap = 8;

    explicit NodeListDelegate(bool withDelete, QObject *parent = nullptr);

    void setSpinnerAngle(qreal angle) { m_angle = angle; }

    struct Parts {
        QRect card;
        QRect text;
        QRect chip;
        QRect toggle;
        QRect remove; // empty without delete
    };
    Parts partsOf(const QRect &rowRect, const QModelIndex &index) const;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;

signals:
    void chipClicked(int row);
    void switchToggled(int row, bool value);
    void deleteClicked(int row);

private:
    bool m_withDelete;
    qreal m_angle = 0;
    QFont m_nameFont;
    QFont m_secondaryFont;
};

} // namespace velto
