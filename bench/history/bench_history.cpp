/*
 * Measures a history store of 500 text items in three ways: recording one more entry, loading the
 * whole history from its folder, and filtering the items by a search phrase. Each benchmark builds
 * its own FilledStore before the timed loop, so filling is not measured and no benchmark sees
 * another's entries.
 */
#include "settings/Config.h"
#include "history/HistoryStore.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

QString sampleText(int i)
{
    return QStringLiteral("Clipboard entry number %1 with a sentence of ordinary length to search through").arg(i);
}

// A store in a private folder, filled with 500 text items (history limit 500).
struct FilledStore {
    // Declared first, so the folder outlives the config and the store that use paths inside it.
    QTemporaryDir dir;
    Config config{dir.filePath(QStringLiteral("config/quorrel/config.json"))};
    std::unique_ptr<HistoryStore> store;
    FilledStore()
    {
        // Set before filling, so that all 500 entries fit.
        config.setHistoryLimit(500);
        store = std::make_unique<HistoryStore>(config, dir.filePath(QStringLiteral("Quorrel")),
                                               [] { return QDateTime::currentDateTimeUtc(); });
        for (int i = 0; i < 500; ++i) store->recordText(sampleText(i), QStringLiteral("Studio"));
    }
};

void BM_InsertAndPersist(benchmark::State& state)
{
    FilledStore filled;
    // The fixture used 0 to 499, so each recorded text is new, and the store is already at its
    // limit.
    int i = 500;
    for (auto _ : state) filled.store->recordText(sampleText(i++), QStringLiteral("Studio"));
}
BENCHMARK(BM_InsertAndPersist)->Unit(benchmark::kMillisecond);

void BM_Load500(benchmark::State& state)
{
    FilledStore filled;
    const QString folder = filled.store->directory();
    for (auto _ : state) {
        HistoryStore loaded(filled.config, folder, [] { return QDateTime::currentDateTimeUtc(); });
        benchmark::DoNotOptimize(loaded.items().size());
    }
}
BENCHMARK(BM_Load500)->Unit(benchmark::kMillisecond);

void BM_Filter500(benchmark::State& state)
{
    FilledStore filled;
    const HistoryList items = filled.store->items();
    const QLocale locale;
    // The phrase occurs in entry 42 and entries 420 to 429, 11 of the 500.
    for (auto _ : state) benchmark::DoNotOptimize(filterHistoryItems(items, QStringLiteral("number 42"), locale));
}
BENCHMARK(BM_Filter500)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
