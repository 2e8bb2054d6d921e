#pragma once

#include <QStringList>

class QWidget;

namespace velto {

class ErrorReportState;
class ModalDialog;

// The hidden diagnostics dialog: the sanitised VT-DIAG line, built once when
// it opens, as selectable text with a copy button.
class DiagnosticsDialog {
public:
    DiagnosticsDialog() = delete;
    // Opens over the window of `page` (the settings page, which shows the
    // copy's snack bar); not awaited. The last failure is read from `errors`.
    static ModalDialog *show(QWidget *page, const ErrorReportState &errors, const QStringList &workingRegions);
};

} // namespace velto
