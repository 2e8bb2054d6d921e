#pragma once

#include "app/ui/text_fit.h"

#include <QFont>
#include <QHash>
#include <QLabel>
#include <QStringList>

namespace velto {

// A label whose text is laid out by TextFit instead of Qt's own wrapping:
//  - Wrap: breaks where the language allows, at most maxLines lines (0: no
//    limit), the last one elided. A paragraph fills its lines as native
//    text does; a semibold text (a title, a header, a tile's name) keeps
//    its words whole where the line has room ("スマート分流" never comes
//    apart inside a word) unless told otherwise (setBreaks).
//  - Elide: one line, cut with an ellipsis when the space is short (a long
//    node or group name).
// text() stays the whole text (tests and screen readers read it); only the
// painting is fitted. A text longer than kShownLength (a name or a detail
// from the service) is shown cut there with an ellipsis; the whole of it is
// the tooltip and what Ctrl+C copies.
// Each width is laid out once for a text and a font.
class FitLabel : public QLabel {
    Q_OBJECT
public:
    enum class Mode { Wrap, Elide };
    // The most characters a label lays out: far above any text of the
    // interface, far below what would hold up the window.
    static constexpr qsizetype kShownLength = 600;

    explicit FitLabel(const QString &text = {}, Mode mode = Mode::Wrap, int maxLines = 0, QWidget *parent = nullptr);
    explicit FitLabel(QWidget *parent) : FitLabel(QString(), Mode::Wrap, 0, parent) {}

    Mode mode() const { return m_mode; }
    void setMode(Mode mode);
    int maxLines() const { return m_mode == Mode::Elide ? 1 : m_maxLines; }
    void setMaxLines(int maxLines);
    // How its lines are filled; by default a paragraph's way, a title's
    // for a semibold font.
    TextFit::Breaks breaks() const;
    void setBreaks(TextFit::Breaks breaks);

    // The lines as painted at the current width.
    QStringList visibleLines() const;
    // Whether the painting cuts the text short (an ellipsis shows).
    bool isElided() const;
    // What is laid out: the text, cut at kShownLength.
    QString shownText() const;

    bool hasHeightForWidth() const override { return m_mode == Mode::Wrap; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool event(QEvent *event) override;

private:
    QStringList linesFor(int contentWidth) const;
    int contentWidth(int width) const;
    // Drops every layout made for another text or font.
    void refresh() const;

    Mode m_mode;
    int m_maxLines;
    bool m_breaksSet = false;
    TextFit::Breaks m_breaks = TextFit::Breaks::Paragraph;

    // Layouts made for m_laidOutText in m_laidOutFont, by width.
    mutable QString m_laidOutText;
    mutable QString m_shown;
    mutable QFont m_laidOutFont;
    mutable QHash<int, QStringList> m_linesByWidth;
    mutable int m_naturalWidth = -1;
    mutable int m_widestRun = -1;
};

} // namespace velto
