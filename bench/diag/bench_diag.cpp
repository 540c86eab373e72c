// Caller-side cost of recording an event, scrubbing a long text, and spool appends.
#include "diag/DiagEngine.h"

#include "QuorrelCore/DiagEvent.h"
#include "QuorrelCore/DiagSanitizer.h"
#include "QuorrelCore/DiagSpool.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

// Keeps the spool and the defaults file inside the temporary folder. Only paths are taken from it,
// so the folder has to outlive the engine.
DiagEngine::Settings engineSettings(const QTemporaryDir& dir)
{
    DiagEngine::Settings settings;
    settings.spoolDirectory = dir.path() + QStringLiteral("/diag");
    settings.defaultsFile = dir.path() + QStringLiteral("/defaults.json");
    return settings;
}

// The engine is started and storing, so the worker thread does the full work (sanitize,
// coalesce, spool) while the benchmark thread only records. Every 10,000 events the
// benchmark waits, untimed, for the worker to catch up, so the queue stays bounded.
template <typename Submit>
void runSubmit(benchmark::State& state, Submit submit)
{
    // Declared before the engine and so destroyed after it: the folder is still there while the
    // engine shuts down.
    QTemporaryDir dir;
    DiagEngine engine(engineSettings(dir));
    engine.start(true, true, QStringLiteral("bench"));
    std::int64_t count = 0;
    for (auto _ : state) {
        submit(engine, count);
        // submit() gets the count before the increment, so the first pause comes after events 0 to
        // 9999. Pausing the timer has a cost of its own, which would distort the result if done
        // for each event.
        if (++count % 10000 == 0) {
            state.PauseTiming();
            engine.waitUntilProcessed(60s);
            state.ResumeTiming();
        }
    }
    // Lets the worker finish the last, incomplete group before the engine is destroyed; the loop
    // has ended, so this is not timed.
    engine.waitUntilProcessed(60s);
}

void BM_SubmitWithoutFields(benchmark::State& state)
{
    runSubmit(state, [](DiagEngine& engine, std::int64_t) {
        engine.submit(QStringLiteral("item.send.persist"), DiagLevel::info);
    });
}

// The running number becomes the "ms" field, so successive events differ. Building the strings and
// the field list happens on the calling thread and is part of the measured cost.
void BM_SubmitWithFields(benchmark::State& state)
{
    runSubmit(state, [](DiagEngine& engine, std::int64_t i) {
        engine.submit(QStringLiteral("item.send.failed"), DiagLevel::warning, std::nullopt,
                      {{QStringLiteral("ms"), i}, {QStringLiteral("stage"), QStringLiteral("insert")}});
    });
}

// Mixes a path, a URL, an e-mail address, a bearer token and a UUID with plain words. Whole pieces
// are added until the text has at least 4096 characters, then it is cut to exactly 4096, which may
// end it in the middle of a piece.
QString longText()
{
    const QString piece = QStringLiteral(
        "Upload of /home/jane/Documents/report-2025.pdf to https://abc.supabase.co/storage/v1/object failed for "
        "jane.doe@example.org with Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2ln item "
        "3f2504e0-4f89-41d3-9a0c-0305e82c3301 after 12345 ms; plain words follow to pad the text out. ");
    QString text;
    while (text.size() < 4096) text += piece;
    return text.left(4096);
}

void BM_Scrub4096(benchmark::State& state)
{
    const QString text = longText();
    for (auto _ : state) benchmark::DoNotOptimize(DiagSanitizer::scrub(text, DiagSanitizer::maxStringLength));
}

// One opaque run without whitespace: the worst case for the expressions that scan runs.
void BM_ScrubOpaqueRun4096(benchmark::State& state)
{
    // 4094 letters and the two characters "@b" make 4096, the length of longText(), so the times
    // can be compared directly.
    const QString text = QString(4094, u'a') + QStringLiteral("@b");
    for (auto _ : state) benchmark::DoNotOptimize(DiagSanitizer::scrub(text, DiagSanitizer::maxStringLength));
}

void BM_ScrubLocal4096(benchmark::State& state)
{
    const QString text = longText();
    for (auto _ : state) benchmark::DoNotOptimize(DiagSanitizer::scrubLocal(text));
}

QList<QByteArray> eventLines(int count)
{
    QList<QByteArray> lines;
    for (int i = 0; i < count; ++i) {
        DiagEvent event;
        // Each event gets its own t, one higher than the last, so no two lines are equal.
        event.t = 1'700'000'000'000 + i;
        event.e = QStringLiteral("item.send.done");
        event.f =
            DiagFields{{QStringLiteral("ms"), i}, {QStringLiteral("bytes"), 512}, {QStringLiteral("kind"), "text"}};
        // Dereferenced unchecked: each of these events must be serializable.
        lines.append(*event.jsonLine());
    }
    return lines;
}

// 200 appends of one event each: what the engine does as events leave the coalescer; the
// last one seals the batch.
void BM_SpoolAppend200Singly(benchmark::State& state)
{
    QTemporaryDir dir;
    const QList<QByteArray> lines = eventLines(200);
    for (auto _ : state) {
        // A new spool object per iteration, on the same folder; constructing it is part of the
        // measured time.
        DiagSpool spool(dir.path() + QStringLiteral("/diag"), 40, 604800, 200, 65536);
        for (const QByteArray& line : lines) spool.append({line}, QString());
        state.PauseTiming();
        // Empties the spool off the clock, so the next iteration does not start with 200 events
        // already stored.
        spool.reset();
        state.ResumeTiming();
    }
}

// Hands over the same 200 lines in a single call; the difference from BM_SpoolAppend200Singly is
// the price of appending one by one.
void BM_SpoolAppend200AtOnce(benchmark::State& state)
{
    QTemporaryDir dir;
    const QList<QByteArray> lines = eventLines(200);
    for (auto _ : state) {
        DiagSpool spool(dir.path() + QStringLiteral("/diag"), 40, 604800, 200, 65536);
        spool.append(lines, QString());
        state.PauseTiming();
        spool.reset();
        state.ResumeTiming();
    }
}

} // namespace

// Five repetitions with only the aggregates printed, so the spread between runs shows without five
// separate rows.
BENCHMARK(BM_SubmitWithoutFields)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SubmitWithFields)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Scrub4096)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ScrubOpaqueRun4096)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ScrubLocal4096)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SpoolAppend200Singly)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SpoolAppend200AtOnce)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Mirrored events would flood the terminal.
    QLoggingCategory::setFilterRules(QStringLiteral("quorrel.diag=false"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
