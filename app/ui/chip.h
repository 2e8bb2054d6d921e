#pragma once

#include "app/ui/theme.h"

#include <QAbstractButton>

namespace velto {

// A pill: a leading icon (18 px), a text of at most two lines ending with an
// ellipsis when cut, and a small down arrow where it opens a sheet. 32 px
// high for one line. As a choice chip it shows whether it is selected:
// tinted in its colour when selected, an outline and a dimmed label when not.
class Chip : public QAbstractButton {
    Q_OBJECT
public:
    explicit Chip(QWidget *parent = nullptr);

    void setIconName(const QString &name);
    QString iconName() const { return m_iconName; }
    void setColour(const QColor &colour);
    QColor colour() const { return m_colour; }
    void setSurface(Surface surface);
    void setShowsArrow(bool shows);
    bool showsArrow() const { return m_showsArrow; }
    // A choice chip: tinted when selected, dimmed label when not. A plain
    // chip (the default) is always drawn tinted.
    void setChoice(bool choice);
    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }
    bool isDimmed() const { return m_choice && !m_selected; }

    // The lines the chip shows at its current width.
    QStringList visibleLines() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // The chip's height when its text takes its most lines: room a screen
    // keeps so that what sits below does not move as the text changes.
    int tallestHeight() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    int textWidthFor(int chipWidth) const;
    int leadingWidth() const;
    int trailingWidth() const;

    QString m_iconName;
    QColor m_colour;
    Surface m_surface = Surface::Dark;
    bool m_showsArrow = false;
    bool m_choice = false;
    bool m_selected = false;
};

} // namespace velto
