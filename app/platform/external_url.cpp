#include "app/platform/external_url.h"

#include "app/platform/log.h"
#include "app/platform/process_runner.h"

#include <QRegularExpression>
#include <QUrl>

namespace velto {

std::optional<QString> ExternalUrl::acceptedForm(const QString &url)
{
    const QString text = url.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    const QUrl parsed(text, QUrl::StrictMode);
    if (!parsed.isValid())
        return std::nullopt;
    const QString scheme = parsed.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        return std::nullopt;
    if (parsed.host().isEmpty())
        return std::nullopt;
    // Characters a shell or the receiving program could read as more than
    // one URL are refused outright, even though no shell is involved.
    static const QRegularExpression unsafe(QStringLiteral("[\\s&|;<>^`'\\x00-\\x1f]"));
    if (text.contains(unsafe) || text.contains(QLatin1Char('"')))
        return std::nullopt;
    return parsed.toString(QUrl::FullyEncoded);
}

QCoro::Task<> ExternalUrl::open(QString url)
{
    const std::optional<QString> accepted = acceptedForm(url);
    if (!accepted) {
        vlog("URL", QStringLiteral("refused to open a link"));
        co_return;
    }
    // Built before the wait: GCC 12 mishandles temporaries made inside a
    // co_await expression.
    const QString program = QStringLiteral("open");
    const QStringList arguments{*accepted};
    try {
        const ProcessResult result = co_await ProcessRunner::run(program, arguments, kOpenTimeout);
        if (!result.started())
            vlog("URL", QStringLiteral("open is not available: %1").arg(result.errorText));
    } catch (...) {
        vlog("URL", QStringLiteral("open failed"));
    }
}

} // namespace velto
