/*
 * Measures sealing and opening an attachment of the largest allowed size, and encrypting and
 * decrypting a text of 1024 characters, all with one key made at program start. Inputs are
 * prepared before the timed loops, so only the crypto call and the release of its result are
 * timed. Results are dereferenced unchecked, so each operation has to succeed.
 */
#include "TrovCore/AttachmentCrypto.h"
#include "TrovCore/E2ECrypto.h"

#include <benchmark/benchmark.h>

namespace {

const SyncKey key = E2ECrypto::generateSyncKey();

QByteArray largestAttachment()
{
    QByteArray data(AttachmentCrypto::maximumSize, Qt::Uninitialized);
    // Fills the uninitialized buffer with the low byte of i * 131 + 7, so 7, 138, 13 and so on,
    // repeating every 256 bytes; each run sees the same input.
    for (qsizetype i = 0; i < data.size(); ++i) data[i] = char(i * 131 + 7);
    return data;
}

void sealAttachment(benchmark::State& state)
{
    const QByteArray plain = largestAttachment();
    for (auto _ : state) {
        auto sealed = AttachmentCrypto::seal(plain, key.view());
        benchmark::DoNotOptimize(sealed->data());
    }
    state.SetBytesProcessed(state.iterations() * plain.size());
}

void openAttachment(benchmark::State& state)
{
    const QByteArray sealed = *AttachmentCrypto::seal(largestAttachment(), key.view());
    for (auto _ : state) {
        auto plain = AttachmentCrypto::open(sealed, key.view(), true);
        benchmark::DoNotOptimize(plain->data());
    }
    state.SetBytesProcessed(state.iterations() * (sealed.size() - 36));
}

void encryptText(benchmark::State& state)
{
    const QString text(1024, u'a');
    for (auto _ : state) {
        auto payload = E2ECrypto::encrypt(text, key.view());
        benchmark::DoNotOptimize(payload->data());
    }
}

void decryptText(benchmark::State& state)
{
    const QString payload = *E2ECrypto::encrypt(QString(1024, u'a'), key.view());
    for (auto _ : state) {
        auto text = E2ECrypto::decrypt(payload, key.view());
        benchmark::DoNotOptimize(text->data());
    }
}

} // namespace

BENCHMARK(sealAttachment)->Unit(benchmark::kMillisecond);
BENCHMARK(openAttachment)->Unit(benchmark::kMillisecond);
BENCHMARK(encryptText)->Unit(benchmark::kMicrosecond);
BENCHMARK(decryptText)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
