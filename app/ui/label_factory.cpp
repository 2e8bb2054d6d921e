#include "app/ui/label_factory.h"

#include "app/ui/fit_label.h"

#include <QLabel>

namespace velto {

namespace {

void setInk(QLabel *label, const QColor &colour)
{
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
}

} // namespace

QLabel *LabelFactory::text(const QString &text, TextRole role, const QColor &colour, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setFont(Theme::font(role));
    setInk(label, colour);
    return label;
}

FitLabel *LabelFactory::paragraph(const QString &text, TextRole role, const QColor &colour, QWidget *parent, Width width)
{
    auto *label = new FitLabel(text, FitLabel::Mode::Wrap, 0, parent);
    label->setFont(Theme::font(role));
    setInk(label, colour);
    if (width == Width::Given) {
        // Its height is measured at the width it gets (heightForWidth), so
        // it needs no width of its own.
        QSizePolicy policy = label->sizePolicy();
        policy.setHorizontalPolicy(QSizePolicy::Ignored);
        label->setSizePolicy(policy);
    } else {
        // Beside a partner it keeps its words whole, as a title does.
        label->setBreaks(TextFit::Breaks::Words);
    }
    return label;
}

} // namespace velto
