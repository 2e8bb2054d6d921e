/*
 * Paints the box itself so that the current choice is elided to the style's edit field, while the
 * list view elides its own rows. A change of the current index refreshes the tooltips of the box
 * and its items.
 */
#include "app/screens/eliding_combo_box.h"

#include <QAbstractItemView>
#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace velto {

ElidingComboBox::ElidingComboBox(QWidget *parent)
    : QComboBox(parent)
{
    view()->setTextElideMode(Qt::ElideRight);
    // The list is as wide as the box: long choices are cut there too.
    view()->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(this, &QComboBox::currentIndexChanged, this, [this] { syncToolTip(); });
}

QRect ElidingComboBox::textRect() const
{
    QStyleOptionComboBox option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
}

QString ElidingComboBox::shownText() const
{
    // The max keeps a field narrower than 2 pixels from giving a negative width.
    return fontMetrics().elidedText(currentText(), Qt::ElideRight, std::max(0, textRect().width() - 2));
}

void ElidingComboBox::syncToolTip()
{
    setToolTip(currentText());
    for (int i = 0; i < count(); ++i) {
        // Written only where it differs, which spares the model needless change signals.
        if (itemData(i, Qt::ToolTipRole).toString() != itemText(i))
            setItemData(i, itemText(i), Qt::ToolTipRole);
    }
}

void ElidingComboBox::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    // Only the style option is cut; currentText() stays whole.
    option.currentText = shownText();
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

} // namespace velto
