#include "app/core/locale_controller.h"
#include "app/core/text_table.h"

#include <benchmark/benchmark.h>

namespace {

const QString kShared = QStringLiteral("1.25 GB");
const QString kFree = QStringLiteral("300.4 MB");

// What a label repaint costs: language resolution, key search and two
// placeholders filled in.
void BM_TrTwoParameters(benchmark::State &state)
{
    velto::LocaleController locale; // in force for the run
    locale.setLanguageChoiceSilently(QStringLiteral("en"));
    for (auto _ : state) {
        QString text = velto::tr("session_usage_short", {{QStringLiteral("s"), kShared}, {QStringLiteral("f"), kFree}});
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_TrTwoParameters);

// The same with the language already known, to separate the table's own cost
// from resolving the language.
void BM_TrInTwoParameters(benchmark::State &state)
{
    const QString language = QStringLiteral("zh_TW");
    for (auto _ : state) {
        QString text =
            velto::trIn(language, "session_usage_short", {{QStringLiteral("s"), kShared}, {QStringLiteral("f"), kFree}});
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_TrInTwoParameters);

void BM_TrNoParameters(benchmark::State &state)
{
    velto::LocaleController locale; // in force for the run
    locale.setLanguageChoiceSilently(QStringLiteral("ja"));
    for (auto _ : state) {
        QString text = velto::tr("status_idle");
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_TrNoParameters);

// With the platform locale resolved at every call.
void BM_TrSystemLanguage(benchmark::State &state)
{
    velto::LocaleController locale; // in force for the run
    locale.setLanguageChoiceSilently(QStringLiteral("system"));
    for (auto _ : state) {
        QString text = velto::tr("status_idle");
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_TrSystemLanguage);

void BM_CountryDisplayName(benchmark::State &state)
{
    velto::LocaleController locale; // in force for the run
    locale.setLanguageChoiceSilently(QStringLiteral("en"));
    const QString code = QStringLiteral("hk");
    for (auto _ : state) {
        QString name = velto::countryDisplayName(code, QString());
        benchmark::DoNotOptimize(name);
    }
}
BENCHMARK(BM_CountryDisplayName);

} // namespace
