// Images and files from one device to another, in one process, through a real trov-server:
// copy on A until B has applied it (clipboard, history, Downloads). Run inside
// scripts/test-session.sh with TROV_ALLOW_LOCAL_BACKEND=1.
#include "AccountTestSupport.h"
#include "SyncDevice.h"

#include "account/AuthService.h"
#include "clipboard/ClipboardManager.h"
#include "history/HistoryStore.h"
#include "platform/ActiveWindow.h"
#include "platform/Clipboard.h"
#include "settings/Config.h"
#include "settings/UserDefaults.h"
#include "sync/Incoming.h"

#include "QuorrelCore/SyncKeyStoring.h"
#include "TrovCore/E2ECrypto.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QMimeData>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

using namespace BackendTestSupport;

namespace {

// A device that polls for nothing: everything arrives over the realtime channel.
struct Device : SyncDevice {
    using SyncDevice::SyncDevice;

    // Hides the base start() and passes intervals of an hour, longer than a run takes, so no
    // measured transfer can be helped along by a poll that happened to fire.
    void start()
    {
        SyncTimings timings;
        timings.pollInterval = std::chrono::hours(1);
        timings.linkPollInterval = std::chrono::hours(1);
        SyncDevice::start(timings);
    }
};

bool signIn(const TrovServerFixture& server, AuthService& auth, const QString& email)
{
    return AccountTestSupport::signInThroughLink(auth, server, email);
}

// Two devices signed in to one account on one server. The constructor ends with qFatal if the
// server, a sign-in or a key store fails, so a benchmark does not start on half a setup.
struct Lab {
    Lab()
    {
        if (!server.start({QStringLiteral("--test-hooks")})) qFatal("trov-server did not start");
        a = std::make_unique<Device>(QStringLiteral("Desk A"), server);
        b = std::make_unique<Device>(QStringLiteral("Laptop B"), server);
        const QString email = QStringLiteral("bench.attachments@example.test");
        if (!signIn(server, a->auth, email) || !signIn(server, b->auth, email)) qFatal("sign-in failed");
        // Both devices get the same key before either starts, since B has to open what A seals.
        const SyncKey key = E2ECrypto::generateSyncKey();
        if (!wait(a->syncKeys.save(key.view())) || !wait(b->syncKeys.save(key.view())))
            qFatal("the sync key was not stored");
        // The environment belongs to the whole process, so both devices see this folder;
        // fileToDownloads empties it after each transfer.
        qputenv("XDG_DOWNLOAD_DIR", downloads.path().toLocal8Bit());
        a->start();
        b->start();
        // The spy listens to B alone. If A connects last, wait() runs out after a second and the
        // loop condition looks at both again.
        QSignalSpy connected(b->manager.get(), &ClipboardManager::isConnectedChanged);
        while (!a->manager->isConnected() || !b->manager->isConnected()) connected.wait(1000);
    }

    // Copies on A and waits until B has handled the entry; the seconds it took.
    double transfer(QMimeData* data)
    {
        // The spy exists before the copy, so it holds this transfer's signals only and first()
        // cannot be an older entry.
        QSignalSpy handled(&b->manager->incoming(), &Incoming::entryHandled);
        QElapsedTimer elapsed;
        elapsed.start();
        a->clipboard.setMimeData(data);
        // The third signal argument must be true. A timeout of 60 s or a refused entry ends the
        // process, so a failed transfer does not enter the figures as a time.
        if (!handled.wait(60000) || !handled.first().at(2).toBool()) qFatal("the attachment was not applied on B");
        return elapsed.nsecsElapsed() / 1e9;
    }

    // Members are destroyed in reverse order, so both devices are gone before the downloads folder
    // is removed and the server goes.
    TrovServerFixture server;
    QTemporaryDir downloads;
    std::unique_ptr<Device> a;
    std::unique_ptr<Device> b;
};

std::unique_ptr<Lab> lab;

// A full-HD screenshot-like picture: flat areas and gradients with some noise (about 4 MB as PNG).
QByteArray screenshot()
{
    QImage image(1920, 1080, QImage::Format_RGB32);
    auto* random = QRandomGenerator::global();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // One noise value shifts red and green alike. At x = 1919 red is 239 + noise, so noise
            // 47 gives 286, which wraps to 30; blue peaks at 2998 / 16 = 187 and does not wrap.
            const int noise = random->bounded(48);
            image.setPixel(x, y, qRgb((x / 8 + noise) % 256, (y / 4 + noise) % 256, ((x + y) / 16) % 256));
        }
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// Median and 95th percentile of the iterations, in milliseconds.
void reportSpread(benchmark::State& state, std::vector<double> seconds)
{
    std::sort(seconds.begin(), seconds.end());
    const auto at = [&](double p) {
        // Rounds to the nearest rank. For 15 samples the median is index 7 and p95 is int(13.8) =
        // 13, the second slowest; for 8 samples p95 is index 7, the slowest. Needs at least one
        // sample, because size() - 1 is unsigned.
        return seconds[std::min(seconds.size() - 1, size_t(p * (seconds.size() - 1) + 0.5))] * 1000;
    };
    state.counters["median_ms"] = at(0.5);
    state.counters["p95_ms"] = at(0.95);
}

// The field must include its colon: for "VmRSS:   10240 kB" the label is cut off, the rest trimmed
// and the first word read, giving 10240. An unreadable file or an absent field gives 0.
qint64 statusKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

void imageToClipboard(benchmark::State& state)
{
    const QByteArray png = screenshot();
    std::vector<double> seconds;
    for (auto _ : state) {
        auto* data = new QMimeData;
        data->setData(QStringLiteral("image/png"), png);
        seconds.push_back(lab->transfer(data));
        // Reports the time transfer() took itself, which leaves out building the QMimeData.
        state.SetIterationTime(seconds.back());
    }
    reportSpread(state, seconds);
    state.counters["png_MB"] = png.size() / 1e6;
}

void fileToDownloads(benchmark::State& state)
{
    const QString path = lab->a->home.path() + QStringLiteral("/largest.bin");
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QByteArray bytes(25 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 131 + 7);
    file.write(bytes);
    file.close();
    // Gives the 25 MiB back before the idle reading; otherwise they would raise the baseline and
    // hide part of the peak.
    bytes.clear();
    bytes.squeeze();
    // Peak resident memory is measured from here: both devices live in this process.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    // Writing 5 resets the kernel's peak mark (VmHWM) to the present resident size, so earlier
    // peaks do not count.
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
    const qint64 idle = statusKiB("VmRSS:");
    std::vector<double> seconds;
    for (auto _ : state) {
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(path)});
        seconds.push_back(lab->transfer(data));
        state.SetIterationTime(seconds.back());
        // Manual timing leaves this cleanup out of the result, and each transfer finds an empty
        // folder.
        for (const QString& name : QDir(lab->downloads.path()).entryList(QDir::Files))
            QFile::remove(lab->downloads.path() + u'/' + name);
    }
    reportSpread(state, seconds);
    state.counters["peak_over_idle_MiB"] = (statusKiB("VmHWM:") - idle) / 1024.0;
}

} // namespace

// With a fixed count the function runs once, so the spread covers exactly these iterations.
BENCHMARK(imageToClipboard)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(fileToDownloads)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    lab = std::make_unique<Lab>();
    benchmark::RunSpecifiedBenchmarks();
    // Ends the devices and the server while the application object still exists, not during static
    // destruction.
    lab.reset();
    benchmark::Shutdown();
    return 0;
}
