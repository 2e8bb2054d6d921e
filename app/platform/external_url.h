#pragma once

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <optional>

namespace velto {

// Opens web links in the system's browser with the platform's `open`
// command. Only a plain http or https URL with a host is ever handed over,
// and never through a shell.
class ExternalUrl {
public:
    ExternalUrl() = delete;

    // How long `open` may take before it is given up on.
    static constexpr std::chrono::milliseconds kOpenTimeout{10000};

    // The text `open` receives for `url`, or nothing when the URL is refused:
    // empty after trimming, not a URL, a scheme other than http/https, no
    // host, or any white space, control character, & | ; < > ^ ` ' or ".
    static std::optional<QString> acceptedForm(const QString &url);

    // Runs `open` with the accepted form as its one argument and waits for
    // it to end. Refusals and failures are silent; the exit code is not
    // looked at. Never throws.
    static QCoro::Task<> open(QString url);
};

// Shorthand used by the screens.
inline QCoro::Task<> openExternalUrl(QString url)
{
    return ExternalUrl::open(std::move(url));
}

} // namespace velto
