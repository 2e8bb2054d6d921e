#pragma once

#include "app/ui/theme.h"

#include <QAbstractButton>

class QLabel;
class QPushButton;
class QHBoxLayout;

namespace velto {

// A pressable card row: a leading icon in its colour, a title and a
// description, an optional trailing action (a text button that is pressed
// apart from the tile) and, where it is one of a set of choices, a check
// mark when selected or an empty circle when not. A selected tile is tinted
// with its colour (12 %) and bordered in it. 12-px corners.
class ActionTile : public QAbstractButton {
    Q_OBJECT
public:
    explicit ActionTile(QWidget *parent = nullptr);

    void setIconName(const QString &name);
    void setColour(const QColor &colour);
    QColor colour() const { return m_colour; }
    void setSurface(Surface surface);
    void setTitle(const QString &title);
    QString title() const;
    void setDescription(const QString &description);
    QString description() const;
    // A trailing text button; returns it (made on first call).
    QPushButton *setTrailingAction(const QString &text);
    QPushButton *trailingAction() const { return m_trailing; }
    // Any other trailing widget (an icon, a value).
    void setTrailingWidget(QWidget *widget);
    // Shows the check mark / empty circle of a choice.
    void setShowsSelectionMark(bool shows);
    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }
    // A choice already taken: title and description in the secondary ink.
    void setDimmed(bool dimmed);
    bool isDimmed() const { return m_dimmed; }
    // The mark's icon name as shown ("check_circle", "radio_button_unchecked"
    // or empty).
    QString selectionMark() const;

    // Measured from the labels' own wrapping, so a list of tiles (a sheet)
    // knows its height before it is laid out.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refreshColours();

    QString m_iconName;
    QColor m_colour;
    Surface m_surface = Surface::Dark;
    bool m_selected = false;
    bool m_dimmed = false;
    bool m_showsMark = false;
    QLabel *m_icon = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_description = nullptr;
    QLabel *m_mark = nullptr;
    QPushButton *m_trailing = nullptr;
    QHBoxLayout *m_row = nullptr;
    int m_trailingIndex = 0;
    QList<QWidget *> m_trailingWidgets;
};

} // namespace velto
