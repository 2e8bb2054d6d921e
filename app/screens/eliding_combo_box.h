#pragma once

#include <QComboBox>

namespace velto {

// A drop-down whose long choices are cut with an ellipsis at the right, in
// the box and in its list alike, with the full text as tooltip, instead of
// being clipped mid-letter.
class ElidingComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ElidingComboBox(QWidget *parent = nullptr);

    // The current choice as the box draws it.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void syncToolTip();
    QRect textRect() const;
};

} // namespace velto
