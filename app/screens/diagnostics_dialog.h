#pragma once

#include <QStringList>

class QWidget;

namespace velto {

class AccountIdentity;
class ErrorReportState;
class ModalDialog;

// The hidden diagnostics dialog: the sanitised VT-DIAG line, built once when
// it opens, as selectable text with a copy button.
class DiagnosticsDialog {
public:
    DiagnosticsDialog() = delete;
    // Opens over the window of `page` (the settings page, which shows the
    // copy's snack bar); not awaited. The line names the identity's account
    // and the last failure recorded in `errors`.
    static ModalDialog *show(QWidget *page, const AccountIdentity &identity, const ErrorReportState &errors,
                             const QStringList &workingRegions);
};

} // namespace velto
