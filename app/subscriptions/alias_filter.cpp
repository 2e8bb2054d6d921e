#include "app/subscriptions/alias_filter.h"

#include <QRegularExpression>

namespace velto {

NodeList applyAliasFilter(const NodeList &nodes, const QString &pattern)
{
    const QString trimmedPattern = pattern.trimmed();
    if (trimmedPattern.isEmpty())
        return nodes;
    // PCRE2 bounds its own backtracking, so a hostile pattern or a huge tag
    // ends as "no match" instead of a hang or a stack overflow.
    const QRegularExpression re(trimmedPattern, QRegularExpression::CaseInsensitiveOption);
    if (!re.isValid())
        return nodes;
    NodeList kept;
    for (const auto &node : nodes) {
        const QString tag = QString::fromStdString(nodeText(node, "tag"));
        if (re.match(tag).hasMatch())
            kept.push_back(node);
    }
    return kept;
}

} // namespace velto
