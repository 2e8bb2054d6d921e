#pragma once

#include <QString>
#include <QStringList>

namespace velto {

class AccountIdentity;
class ErrorReportState;

// The one-line status summary a user can copy for support:
// "VT-DIAG|<version>+<build>|<platform>|REL|<identity label>|TK_OK or
// TK_LOCAL|R<region count>|<last error code>[@<its time>]".
// It holds only public or coarse facts: the short label shows six digits at
// each end of the public key, regions are counted not named, and neither the
// seed, the ticket, addresses nor node details go in.
class DiagnosticsLine {
public:
    DiagnosticsLine() = delete;

    static const QString kPrefix;       // "VT-DIAG|"
    static const QString kBuildNumber;  // "149"
    static const QString kReleaseTag;   // "REL"

    struct Inputs {
        QString identityLabel;
        bool verified = false;
        qsizetype regionCount = 0;
        QString lastErrorCode;
        QString lastErrorTime;  // may be empty
    };

    static QString compose(const Inputs &inputs);
    // From the identity, the recorded failures and the settings page's
    // working list of selected regions.
    static QString buildDiagnosticsLine(const AccountIdentity &identity, const ErrorReportState &errors,
                                        const QStringList &workingRegions);
};

} // namespace velto
