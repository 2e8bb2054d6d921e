/*
 * Screens base URLs by plain text tests, with appendTo comparing accepted forms so that a trailing
 * slash makes no duplicate.
 */
#include "app/control_plane/endpoint_filter.h"

#include "app/platform/deployment.h"

namespace velto {

std::optional<QString> EndpointFilter::normalise(const QString &candidate)
{
    QString text = candidate.trimmed();
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    if (!text.startsWith(QLatin1String("https://")))
        return std::nullopt;
    const QString productDomain = QString::fromStdString(deployment().productDomain);
    // contains finds an empty string in every text, so an unset domain has to skip this test.
    if (!productDomain.isEmpty() && text.contains(productDomain))
        return std::nullopt;
    return text;
}

bool EndpointFilter::appendTo(QStringList &list, const QString &candidate)
{
    const auto accepted = normalise(candidate);
    if (!accepted || list.contains(*accepted))
        return false;
    list.append(*accepted);
    return true;
}

} // namespace velto
