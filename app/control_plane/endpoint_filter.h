#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace velto {

// Decides which control-plane base URLs from outside the built-in list
// (stored, regions reply, discovery manifest) may be used.
class EndpointFilter {
public:
    EndpointFilter() = delete;

    // The candidate in its accepted form (trimmed, trailing slashes removed),
    // or nothing when it is not an https:// URL or names the product's web site.
    static std::optional<QString> normalise(const QString &candidate);

    // Appends the candidate's accepted form to list unless list already holds
    // it; returns whether it was appended.
    static bool appendTo(QStringList &list, const QString &candidate);
};

} // namespace velto
