#include "app/ui/drawn_text.h"
#include "app/ui/drawn_text_recorder.h"
#include "support/async_test.h"
#include "support/test_environment.h"

#include <QPainter>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>

using namespace velto;

namespace {

// Paints one text through DrawnText, as an item delegate or a chip does.
class PaintedText : public QWidget {
public:
    PaintedText(QString text, QWidget *parent) : QWidget(parent), m_text(std::move(text)) { setGeometry(0, 0, 200, 30); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        DrawnText::draw(p, rect(), Qt::AlignLeft | Qt::AlignVCenter, m_text);
    }

private:
    QString m_text;
};

QStringList textsOf(const DrawnTextRecorder &recorder)
{
    QStringList out;
    for (const DrawnText::Record &r : recorder.records())
        out << r.text;
    return out;
}

} // namespace

// Each window's recorder holds what was painted on that window alone; a
// window nobody records keeps nothing, and a recorder gone stops recording.
TEST(DrawnTextRecorder, RecordsOnlyTheWindowItWasMadeFor)
{
    velto::testing::ensureApp(true);
    auto recorded = std::make_unique<QWidget>();
    auto other = std::make_unique<QWidget>();
    auto *inner = new QWidget(recorded.get());
    new PaintedText(QStringLiteral("HK-01"), inner);
    new PaintedText(QStringLiteral("US-02"), other.get());

    auto *recorder = new DrawnTextRecorder(inner); // the window of a child is the one recorded
    EXPECT_EQ(recorder->parent(), recorded.get());
    EXPECT_EQ(DrawnTextRecorder::of(other.get()), nullptr);
    recorded->grab();
    other->grab();
    EXPECT_EQ(textsOf(*recorder), QStringList{QStringLiteral("HK-01")});
    EXPECT_EQ(DrawnTextRecorder::of(inner), recorder);

    recorder->clear();
    EXPECT_TRUE(recorder->records().isEmpty());
    delete recorder;
    EXPECT_EQ(DrawnTextRecorder::of(inner), nullptr);
    recorded->grab(); // nothing left to record into
}
