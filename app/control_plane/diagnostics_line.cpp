/*
 * Packs the client's state into one line of text with '|' between its parts. buildDiagnosticsLine
 * reads the identity and the recorded failures into an Inputs, and compose formats that without
 * touching either object, so it can also be run on hand-made values.
 */
#include "app/control_plane/diagnostics_line.h"

#include "app/control_plane/account_identity.h"
#include "app/control_plane/error_report_state.h"

namespace velto {

const QString DiagnosticsLine::kPrefix = QStringLiteral("VT-DIAG|");
const QString DiagnosticsLine::kBuildNumber = QStringLiteral("149");
const QString DiagnosticsLine::kReleaseTag = QStringLiteral("REL");

QString DiagnosticsLine::compose(const Inputs &inputs)
{
    QString line = kPrefix + AccountIdentity::kAppVersion + QLatin1Char('+') + kBuildNumber + QLatin1Char('|')
        + AccountIdentity::kPlatform + QLatin1Char('|') + kReleaseTag + QLatin1Char('|') + inputs.identityLabel
        + QLatin1Char('|') + (inputs.verified ? QStringLiteral("TK_OK") : QStringLiteral("TK_LOCAL"))
        + QStringLiteral("|R") + QString::number(inputs.regionCount) + QLatin1Char('|') + inputs.lastErrorCode;
    // The '@' goes in only with a time: a code of NONE and an empty time after 3 regions end the
    // line as "|R3|NONE", with no dangling separator.
    if (!inputs.lastErrorTime.isEmpty())
        line += QLatin1Char('@') + inputs.lastErrorTime;
    return line;
}

QString DiagnosticsLine::buildDiagnosticsLine(const AccountIdentity &identity, const ErrorReportState &errors,
                                              const QStringList &workingRegions)
{
    Inputs inputs;
    inputs.identityLabel = identity.shortIdentityLabel();
    inputs.verified = identity.verified();
    inputs.regionCount = workingRegions.size();
    inputs.lastErrorCode = errors.lastErrorCode;
    inputs.lastErrorTime = errors.lastErrorTime;
    return compose(inputs);
}

} // namespace velto
