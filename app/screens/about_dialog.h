#pragma once

#include <QCoroTask>

class QWidget;

namespace velto {

class ModalDialog;

// The about dialog of the settings page: product name and version, the
// one-line description and three feature lines; OK closes it.
class AboutDialog {
public:
    AboutDialog() = delete;
    static ModalDialog *open(QWidget *context);
    // Opens it and completes when it has closed.
    static QCoro::Task<> show(QWidget *context);
};

} // namespace velto
