#pragma once

#include "app/control_plane/control_plane_api.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <map>

namespace velto {

class AccountIdentity;

// What the client remembers of failures for the diagnostics line and the
// feedback excerpt, and the short, redacted failure reports it sends to the
// control plane. The application holds one (AppServices) for the process;
// nothing of it is persisted.
class ErrorReportState {
public:
    ErrorReportState() = default;
    ErrorReportState(const ErrorReportState &) = delete;
    ErrorReportState &operator=(const ErrorReportState &) = delete;

    // A code is sent again only after this many whole seconds have passed.
    static constexpr qint64 kThrottleSeconds = 59;
    static constexpr auto kTelemetryTimeout = std::chrono::seconds(5);
    static constexpr int kDetailMaxLength = 160;
    static const QString kConnectFailCode;   // "CONNECT_FAIL"
    // Values before the first recorded failure.
    static const QString kNoErrorCode;       // "NONE"

    // Code and local time ("HH:mm:ss") of the last recorded failure.
    QString lastErrorCode = kNoErrorCode;
    QString lastErrorTime;
    // Code -> when it last passed the throttle (milliseconds since the epoch,
    // read from Clock).
    std::map<QString, qint64> telemetryThrottle;
    // In-memory log lines for the feedback excerpt.
    QStringList feedbackLogLines;

    // Sends one report; set once by main (installTelemetryHook). Reports are
    // sent only while it is set, so failures before start-up finished stay local.
    using TelemetryHook = std::function<QCoro::Task<>(QString errorCode, QString platform, QString appVersion,
                                                      bool releaseMinimal, QString regionCode, QString detail)>;
    TelemetryHook errorTelemetryHook;
    // errorTelemetryHook := sendErrorTelemetry over the given control plane,
    // naming the given identity (which outlives the hook's use).
    void installTelemetryHook(ControlPlaneApi controlPlane, const AccountIdentity &identity);

    // Records a failed connect and, unless throttled, sends it without waiting.
    void reportConnectFailure(const QString &detail, const QString &regionCode);

    // One line, IPv4 addresses / UUIDs / long hex runs masked, at most 160
    // characters.
    static QString redactErrorText(const QString &text);

    // POST telemetry/error, with the identity's short label; never fails.
    static QCoro::Task<> sendErrorTelemetry(ControlPlaneApi controlPlane, const AccountIdentity &identity, QString errorCode, QString platform, QString appVersion,
                                            bool releaseMinimal, QString regionCode = {}, QString detail = {});

    // Upper case, only A-Z 0-9 _ - kept.
    static QString sanitiseCode(const QString &code);
};

} // namespace velto
