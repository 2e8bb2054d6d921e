/*
 * Records connect failures in memory and sends redacted reports of them to the control plane.
 * reportConnectFailure updates the last error, applies a per-code throttle and starts the hook
 * detached; the hook, once installTelemetryHook has set it, runs sendErrorTelemetry, which posts
 * JSON and swallows its own failures. The code reporting a failure therefore neither waits for the
 * report nor learns whether it arrived.
 */
#include "app/control_plane/error_report_state.h"

#include "app/control_plane/account_identity.h"
#include "app/control_plane/control_plane_api.h"
#include "app/core/json.h"
#include "app/platform/clock.h"
#include "app/platform/detached.h"
#include "app/platform/log.h"
#include "app/platform/velto_error.h"

#include <QRegularExpression>

namespace velto {

const QString ErrorReportState::kConnectFailCode = QStringLiteral("CONNECT_FAIL");
const QString ErrorReportState::kNoErrorCode = QStringLiteral("NONE");

namespace {

QString telemetryPath()
{
    return QStringLiteral("/api/v1/telemetry/error");
}

QMap<QString, QString> jsonHeaders()
{
    return {{QStringLiteral("Content-Type"), QStringLiteral("application/json")}};
}

// Built outside the coroutine: GCC 12 mis-handles by-copy lambda captures
// written inside a co_await expression.
ControlPlaneApi::EndpointRequest telemetryRequest(ControlPlaneApi api, QString body)
{
    return [api, body](QString base) {
        return api.postJson(base + telemetryPath(), body, jsonHeaders(), ErrorReportState::kTelemetryTimeout);
    };
}

} // namespace

void ErrorReportState::installTelemetryHook(ControlPlaneApi controlPlane, const AccountIdentity &identity)
{
    // The control plane is copied into the hook, but identity is held by reference and passed on
    // by reference to each coroutine, so it must outlive reports still under way as well as the
    // hook.
    errorTelemetryHook = [controlPlane, &identity](QString errorCode, QString platform, QString appVersion, bool releaseMinimal,
                                        QString regionCode, QString detail) {
        return sendErrorTelemetry(controlPlane, identity, std::move(errorCode), std::move(platform), std::move(appVersion), releaseMinimal,
                                  std::move(regionCode), std::move(detail));
    };
}

QString ErrorReportState::sanitiseCode(const QString &code)
{
    static const QRegularExpression outside(QStringLiteral("[^A-Z0-9_-]"));
    // Upper-casing comes first so that small letters survive the filter: "dns fail" becomes
    // "DNSFAIL".
    return code.toUpper().remove(outside);
}

void ErrorReportState::reportConnectFailure(const QString &detail, const QString &regionCode)
{
    const QString code = sanitiseCode(kConnectFailCode);
    if (code.isEmpty())
        return;
    const qint64 nowMs = Clock::nowMs();
    // Set ahead of the throttle, so the diagnostics line shows the latest failure even when no
    // report goes out.
    lastErrorCode = code;
    lastErrorTime = Clock::now().toString(QStringLiteral("HH:mm:ss"));

    if (auto it = telemetryThrottle.find(code); it != telemetryThrottle.end()) {
        // Integer division drops the fraction: 59,999 ms counts as 59 and is held back, 60,000 ms
        // as 60 and passes. A held-back failure leaves the stamp alone, so a steady stream of
        // failures can't postpone the next report.
        const qint64 wholeSeconds = (nowMs - it->second) / 1000;
        if (wholeSeconds <= kThrottleSeconds)
            return;
    }
    // Stamped even when no hook is set, so the throttle counts such a failure too.
    telemetryThrottle[code] = nowMs;
    if (!errorTelemetryHook)
        return;
    runDetached(errorTelemetryHook(code, AccountIdentity::kPlatform, AccountIdentity::kAppVersion, true, regionCode,
                                   redactErrorText(detail)),
                "TELEMETRY");
}

QString ErrorReportState::redactErrorText(const QString &text)
{
    static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n]+"));
    static const QRegularExpression ipv4(QStringLiteral("\\b(?:\\d{1,3}\\.){3}\\d{1,3}(?::\\d+)?\\b"));
    static const QRegularExpression uuid(QStringLiteral(
        "\\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\b"));
    static const QRegularExpression hexRun(QStringLiteral("\\b[0-9a-fA-F]{32,128}\\b"));
    QString out = text;
    out.replace(lineBreaks, QStringLiteral(" "));
    out = out.trimmed();
    out.replace(ipv4, QStringLiteral("[IP]"));
    out.replace(uuid, QStringLiteral("[UUID]"));
    out.replace(hexRun, QStringLiteral("[HEX]"));
    // Masking runs before this cut; the other way round, an identifier split at the limit could
    // lose its pattern and stay readable in part.
    return out.left(kDetailMaxLength);
}

QCoro::Task<> ErrorReportState::sendErrorTelemetry(ControlPlaneApi controlPlane, const AccountIdentity &identity, QString errorCode, QString platform, QString appVersion,
                                                   bool releaseMinimal, QString regionCode, QString detail)
{
    try {
        Json body = Json::object();
        body["error_code"] = sstr(errorCode);
        body["platform"] = sstr(platform);
        body["app_version"] = sstr(appVersion);
        body["release_minimal"] = releaseMinimal;
        body["region_code"] = sstr(regionCode);
        body["uid_prefix"] = sstr(identity.shortIdentityLabel());
        body["detail"] = sstr(detail);
        co_await controlPlane.withEndpointFailover(
            telemetryRequest(controlPlane, QString::fromStdString(dumpJson(body))), false);
    } catch (const std::exception &e) {
        vlog("TELEMETRY", QStringLiteral("error report not sent: %1").arg(errorMessage(e).left(120)));
    } catch (...) {
    }
}

} // namespace velto
