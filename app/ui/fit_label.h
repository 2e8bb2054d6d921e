#pragma once

#include <QLabel>
#include <QStringList>

namespace velto {

// A label whose text is laid out by TextFit instead of Qt's own wrapping:
//  - Wrap: breaks only between words (a header, a tile title: "スマート分流"
//    never comes apart inside a word), at most maxLines lines (0: no limit),
//    the last one elided; it asks for the width of its widest word.
//  - Elide: one line, cut with an ellipsis when the space is short (a long
//    node or group name).
// text() stays the whole text (tests and screen readers read it); only the
// painting is fitted.
class FitLabel : public QLabel {
    Q_OBJECT
public:
    enum class Mode { Wrap, Elide };

    explicit FitLabel(const QString &text = {}, Mode mode = Mode::Wrap, int maxLines = 0, QWidget *parent = nullptr);
    explicit FitLabel(QWidget *parent) : FitLabel(QString(), Mode::Wrap, 0, parent) {}

    Mode mode() const { return m_mode; }
    void setMode(Mode mode);
    int maxLines() const { return m_mode == Mode::Elide ? 1 : m_maxLines; }
    void setMaxLines(int maxLines);

    // The lines as painted at the current width.
    QStringList visibleLines() const;
    // Whether the painting cuts the text short (an ellipsis shows).
    bool isElided() const;

    bool hasHeightForWidth() const override { return m_mode == Mode::Wrap; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QStringList linesFor(int contentWidth) const;
    int contentWidth(int width) const;

    Mode m_mode;
    int m_maxLines;
};

} // namespace velto
