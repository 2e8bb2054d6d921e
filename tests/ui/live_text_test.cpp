#include "app/ui/live_text.h"

#include <QTextBoundaryFinder>

#include <gtest/gtest.h>

using namespace velto;

namespace {

// Where a line may break inside `text` (positions strictly inside it).
QList<qsizetype> breakOpportunities(const QString &text)
{
    QList<qsizetype> out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
    while (finder.toNextBoundary() != -1) {
        const qsizetype at = finder.position();
        if (at > 0 && at < text.size())
            out << at;
    }
    return out;
}

} // namespace

// A name kept whole offers a line no place to break inside it, whatever its
// script; the text around it still breaks where it did.
TEST(KeepTogether, ANameOffersNoBreakInside)
{
    const QStringList names = {QStringLiteral("Smart Split"), QStringLiteral("スマート分流"), QStringLiteral("智能分流"),
                               QStringLiteral("全局代理"), QStringLiteral("VT-E8F52B...B017E5"),
                               QStringLiteral("Global Proxy (Recommended)")};
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(breakOpportunities(name).isEmpty()) << "the case shows nothing";
        const QString kept = keepTogether(name);
        EXPECT_EQ(breakOpportunities(kept), QList<qsizetype>{});
        // It reads the same: only joiners and no-break spaces were added.
        QString plain = kept;
        plain.remove(QChar(0x2060)).replace(QChar(0x00A0), QLatin1Char(' '));
        EXPECT_EQ(plain, name);
    }
    const QString header = QStringLiteral("Active Routing · ") + keepTogether(QStringLiteral("Smart Split"));
    EXPECT_FALSE(breakOpportunities(header).isEmpty());
}

// Surrogate pairs (a flag, an emoji) are never split by a joiner.
TEST(KeepTogether, LeavesSurrogatePairsWhole)
{
    const QString kept = keepTogether(QStringLiteral("🇯🇵日本"));
    for (qsizetype i = 0; i + 1 < kept.size(); ++i) {
        if (kept.at(i).isHighSurrogate()) {
            EXPECT_TRUE(kept.at(i + 1).isLowSurrogate()) << i;
        }
    }
}
