#pragma once

#include <QLabel>

namespace velto {

// A one-line label that cuts its text with an ellipsis at its width (long
// rule, region and country names); the full text is its tooltip and its
// accessible name.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QString text, QWidget *parent = nullptr);

    QString fullText() const { return m_full; }
    void setFullText(const QString &text);

    // It asks for its whole text and may shrink to nothing: a layout gives
    // it what there is, and it cuts the text to that.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void fit();

    QString m_full;
};

} // namespace velto
