#pragma once

#include <QTextEdit>

namespace velto {

// A selectable text in the fixed-pitch font that breaks anywhere (a seed, an
// address or a hash has no word boundary to wrap at) and is exactly as tall
// as its lines at its width.
class MonoTextBox : public QTextEdit {
    Q_OBJECT
public:
    explicit MonoTextBox(QWidget *parent = nullptr);

    void setText(const QString &text);
    QString text() const { return toPlainText(); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
};

} // namespace velto
