// Laying out texts of every size: a text from the service may be any
// length, and the time must grow with it no faster than linearly.
#include "app/ui/fit_label.h"
#include "app/ui/text_fit.h"
#include "app/ui/theme.h"
#include "widget_bench_app.h"

#include <benchmark/benchmark.h>

namespace {

// The paragraph width of the smallest window's dialogs.
constexpr int kRoomPx = 284;

// A token with no place to break: a package name, a key, a URL's path.
QString unbroken(qsizetype size)
{
    QString text;
    text.reserve(size);
    const QString alphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    for (qsizetype i = 0; i < size; ++i)
        text += alphabet.at((i * 7) % alphabet.size());
    return text;
}

// Chinese prose: a place to break between every two ideographs.
QString chinese(qsizetype size)
{
    const QString sentence = QStringLiteral("为保护您的 IP 环境，Velto 没有自动切换到公共池。立即充值即可恢复原生住宅线路，或手动切换到免费公共池。");
    QString text;
    while (text.size() < size)
        text += sentence;
    return text.left(size);
}

void BM_LinesUnbroken(benchmark::State &state)
{
    velto::benchdata::widgetApp();
    const QString text = unbroken(state.range(0));
    const QFont font = velto::Theme::font(velto::TextRole::Body);
    for (auto _ : state) {
        const QStringList lines = velto::TextFit::lines(text, font, kRoomPx, 0);
        benchmark::DoNotOptimize(lines);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LinesUnbroken)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_LinesChineseParagraph(benchmark::State &state)
{
    velto::benchdata::widgetApp();
    velto::Theme::applyLanguageFont(QStringLiteral("zh_CN"));
    const QString text = chinese(state.range(0));
    const QFont font = velto::Theme::font(velto::TextRole::Body);
    for (auto _ : state) {
        const QStringList lines = velto::TextFit::lines(text, font, kRoomPx, 0, velto::TextFit::Breaks::Paragraph);
        benchmark::DoNotOptimize(lines);
    }
    velto::Theme::applyLanguageFont(QStringLiteral("en"));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LinesChineseParagraph)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond)->Complexity();

// What showing a service text costs a label: the text set, its size asked
// for and its lines at one width, as a layout pass does.
void BM_FitLabelShowsLongText(benchmark::State &state)
{
    velto::benchdata::widgetApp();
    const QString text = unbroken(state.range(0));
    for (auto _ : state) {
        velto::FitLabel label(text);
        label.setFont(velto::Theme::font(velto::TextRole::Body));
        benchmark::DoNotOptimize(label.minimumSizeHint());
        benchmark::DoNotOptimize(label.sizeHint());
        benchmark::DoNotOptimize(label.heightForWidth(kRoomPx));
        label.resize(kRoomPx, label.heightForWidth(kRoomPx));
        benchmark::DoNotOptimize(label.visibleLines());
    }
}
BENCHMARK(BM_FitLabelShowsLongText)->Arg(8 * 1024)->Arg(100 * 1024)->Unit(benchmark::kMillisecond);

} // namespace
