#pragma once

#include <QString>

class QLabel;
class QWidget;

namespace velto {

class ModalDialog;

// Additions to a kit dialog's title row: a small grey line under the title
// (at most two lines, cut with an ellipsis) and a control at the row's right.
class DialogHeader {
public:
    DialogHeader() = delete;

    static QLabel *addSubtitle(ModalDialog *dialog, const QString &text);
    // A new text for a line made by addSubtitle (a language change).
    static void setSubtitle(QLabel *subtitle, const QString &text);
    static void addTrailing(ModalDialog *dialog, QWidget *widget);
};

} // namespace velto
