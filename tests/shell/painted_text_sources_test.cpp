// Custom paint code draws every text through DrawnText, so the screen
// walker reads painted texts as it reads labels: a text painted with
// QPainter::drawText straight away is invisible to it. This reads the
// application's sources and finds any such call outside the helper itself.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <gtest/gtest.h>

namespace {

// The lines of `source` (1-based) that paint a text without the helper:
// a call of drawText or drawStaticText outside a comment (an icon drawn
// as a glyph run is a picture, not a text).
QList<int> directTextPaints(const QString &source)
{
    static const QRegularExpression call(QStringLiteral("\\b(drawText|drawStaticText)\\s*\\("));
    QList<int> lines;
    bool inBlockComment = false;
    const QStringList all = source.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < all.size(); ++i) {
        QString code;
        const QString &line = all.at(i);
        for (qsizetype k = 0; k < line.size(); ++k) {
            if (inBlockComment) {
                if (line.mid(k, 2) == QLatin1String("*/")) {
                    inBlockComment = false;
                    ++k;
                }
                continue;
            }
            if (line.mid(k, 2) == QLatin1String("//"))
                break;
            if (line.mid(k, 2) == QLatin1String("/*")) {
                inBlockComment = true;
                ++k;
                continue;
            }
            code += line.at(k);
        }
        if (code.contains(call))
            lines << int(i + 1);
    }
    return lines;
}

// The helper's own files, the one place that calls the painter.
bool isTheHelper(const QString &relativePath)
{
    return relativePath == QLatin1String("app/ui/drawn_text.cpp") || relativePath == QLatin1String("app/ui/drawn_text.h");
}

} // namespace

TEST(PaintedTextSources, ADirectTextPaintIsFoundAndTheHelperIsNot)
{
    struct Case {
        const char *name;
        const char *source;
        QList<int> lines;
    };
    const Case cases[] = {
        {"through the helper", "DrawnText::draw(p, box, Qt::AlignLeft, name);\n", {}},
        {"elided through the helper", "DrawnText::drawElided(p, box, Qt::AlignLeft, name);\n", {}},
        {"the painter straight away", "p.setPen(ink);\np.drawText(box, Qt::AlignLeft, name);\n", {2}},
        {"through a pointer", "painter->drawText(QPointF(4, 12), name);\n", {1}},
        {"a static text", "p.drawStaticText(QPointF(0, 0), m_static);\n", {1}},
        {"spaced before its bracket", "p.drawText (box, 0, name);\n", {1}},
        {"named in a line comment", "// never p.drawText(box, 0, name)\n", {}},
        {"named in a block comment", "/* p.drawText(box,\n   0, name); */\nDrawnText::draw(p, box, 0, name);\n", {}},
        {"after a block comment on its line", "/* row */ p.drawText(box, 0, name);\n", {1}},
        {"a longer name", "drawTextual(box);\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(directTextPaints(QString::fromUtf8(c.source)), c.lines);
    }
}

TEST(PaintedTextSources, NoTextIsPaintedWithoutTheHelperAnywhereInTheApplication)
{
    const QDir root(QStringLiteral(VELTO_SOURCE_DIR));
    QStringList found;
    int read = 0;
    QDirIterator it(root.filePath(QStringLiteral("app")), {QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.mm")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = root.relativeFilePath(path);
        if (isTheHelper(relative))
            continue;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << relative.toStdString();
        ++read;
        for (int line : directTextPaints(QString::fromUtf8(file.readAll())))
            found << relative + QLatin1Char(':') + QString::number(line);
    }
    // The sources were there to read.
    EXPECT_GT(read, 50);
    EXPECT_TRUE(found.isEmpty()) << "texts painted without DrawnText:\n" << found.join(QLatin1Char('\n')).toStdString();
}
