// Every screen, sheet and dialog in the four languages at 100 %: see
// screen_walker.h for what is checked.
#include "shell/screen_walker.h"

using namespace velto;
using namespace velto::testing;

TEST_P(ScreenWalker, FitsReadsAndFollowsTheLanguage)
{
    walk(GetParam(), QString());
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenWalker, ::testing::ValuesIn(walk::cases()), walk::caseName);

namespace {

class HomeStates : public ScreenDriverTest {};

} // namespace

// The connect button stays where the thumb expects it in every state of the
// home screen, in every language and in both window sizes; what changes
// around it (the live figures) lives in a space of its own. A move is a
// finding of the case "home_states" (see expected_findings.h).
TEST_F(HomeStates, TheConnectButtonStaysInOnePlace)
{
    const std::vector<std::pair<const char *, std::function<void(HomeState &)>>> states = {
        {"idle", [](HomeState &) {}},
        {"connecting",
         [](HomeState &s) {
             putConnection(s, ConnectionPhase::Connecting, EngineState::Stopped);
             s.connectProgress = 0.45;
             s.statusText = TextRef::key("status_starting");
         }},
        {"stopping",
         [](HomeState &s) {
             s.engineStatus = EngineState::Stopping;
             s.statusText = TextRef::key("status_stopping");
         }},
        {"connected", walk::connectedPublic},
    };
    QStringList moves;
    for (const QSize size : {Theme::kWindowDefault, Theme::kWindowMinimum}) {
        window->resize(size);
        ASSERT_TRUE(waitUntil([&] { return window->size() == size; }));
        for (const QString &lang : allLanguages()) {
            locale().setLanguageChoice(lang);
            std::optional<QRect> idle;
            for (const auto &[name, change] : states) {
                setHome(change);
                spinEventLoop(std::chrono::milliseconds(60));
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                QWidget *button = home().connectButton();
                const QRect at(button->mapTo(window.get(), QPoint(0, 0)), button->size());
                if (!idle) {
                    idle = at;
                    continue;
                }
                if (at.topLeft() != idle->topLeft()) {
                    const QString line = QStringLiteral("home_states_%1 %2×%3: moved: ConnectButton — at %4,%5 when %6, at %7,%8 when idle")
                                             .arg(lang).arg(size.width()).arg(size.height())
                                             .arg(at.x()).arg(at.y()).arg(QString::fromLatin1(name))
                                             .arg(idle->x()).arg(idle->y());
                    if (!expectedFinding("home_states", line))
                        moves << line;
                }
            }
        }
    }
    EXPECT_TRUE(moves.isEmpty()) << moves.join(QLatin1Char('\n')).toStdString();
}
