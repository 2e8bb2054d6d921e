#include "app/ui/label_factory.h"

#include <QLabel>

namespace velto {

QLabel *LabelFactory::text(const QString &text, TextRole role, const QColor &colour, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setFont(Theme::font(role));
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
    return label;
}

} // namespace velto
