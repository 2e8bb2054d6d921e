// The kit stays a kit: nothing in app/ui includes a screen, the shell or the
// connection logic, so any screen can use it and it can never pull one in.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

TEST(KitIncludes, TheKitIncludesNoScreenAndNoShell)
{
    const QDir kit(QStringLiteral(VELTO_SOURCE_DIR "/app/ui"));
    const QStringList files = kit.entryList({QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files);
    ASSERT_FALSE(files.isEmpty());
    static const QRegularExpression include(QStringLiteral("#include \"app/(\\w+)/"));
    const QStringList allowed = {QStringLiteral("ui"), QStringLiteral("core"), QStringLiteral("platform")};
    QStringList found;
    for (const QString &name : files) {
        QFile file(kit.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        for (auto it = include.globalMatch(text); it.hasNext();) {
            const QString folder = it.next().captured(1);
            if (!allowed.contains(folder))
                found << name + QStringLiteral(" includes app/") + folder;
        }
    }
    EXPECT_TRUE(found.isEmpty()) << found.join(QLatin1Char('\n')).toStdString();
}
