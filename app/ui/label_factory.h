#pragma once

#include "app/ui/theme.h"

#include <QColor>
#include <QString>

class QLabel;
class QWidget;

namespace velto {

// Plain labels of the look: a text role's font in one colour.
class LabelFactory {
public:
    LabelFactory() = delete;

    static QLabel *text(const QString &text, TextRole role, const QColor &colour, QWidget *parent);
};

} // namespace velto
