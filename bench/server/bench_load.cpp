// trov-server under load, over loopback: simulated devices, two per account, each a realtime
// websocket joined to its account's private channel (broadcasts and insert notifications),
// each sending one sealed broadcast and one clipboard insert every --interval seconds. The
// partner device measures delivery. Bounded by --devices and --seconds. This process signs the
// accounts in; --workers processes of its own (LoadWorker.cpp, one epoll loop each) hold the devices.
//
//   build/bench/server/bench_load --devices 2000 --seconds 60 [--backend postgresql] [--instances 2]
//
// Prints one Markdown table row: connections held, server memory per connection, broadcast and
// insert-notification latency (p50/p95/p99 ms), inserts per second, server CPU.
#include "LoadWorker.h"
#include "TrovServerFixture.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUuid>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// Set by SIGINT or SIGTERM: the run ends early and still stops the servers it started.
volatile std::sig_atomic_t g_stop = 0;

// Returns nothing, so a caller can't tell success from a timeout or a signal: main reads its
// counters or g_stop afterwards. The network and process callbacks set up in main run inside this
// loop, so whatever they capture must still be alive at every wait.
void waitFor(const std::function<bool()>& done, qint64 timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!g_stop && !done() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
}

// Raises the soft limit on open files to the hard one. Child processes inherit the limit, so this
// has to run before the servers and workers start. A failure is ignored, and the run then goes on
// with the old limit.
void raiseFileLimit()
{
    struct rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

// Resident memory from the VmRSS line: "VmRSS:   20480 kB" loses its six-character label, is
// trimmed, and the first word gives 20480. A process that is gone, or has no such line, counts as
// 0.
qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

// User plus system CPU time of a process, in clock ticks.
qint64 cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = stat.readAll();
    // The process name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from after the last ')'. Index 0 is then the state, the third field of the line,
    // which puts user time (field 14) at index 11 and system time (field 15) at 12.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();
}

// Takes its own copy to sort, so the caller's order is kept. The index is rounded to the nearest
// rank: with 10 values, p = 0.95 gives 0.95 * 9 + 0.5 = 9.05, the last value. An empty set yields
// 0 instead of a division or an out-of-range read.
double percentile(std::vector<double> values, double p)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// Sign-in codes as the server writes them to its outbox, read as the file grows.
class Outbox {
public:
    explicit Outbox(const QString& path)
        : m_file(path)
    {
    }
    // Reads what was added to the file since the last call and returns the newest code for the
    // address, or an empty string if none has arrived yet.
    QString otp(const QString& email)
    {
        // Opened on first use, not in the constructor, because the server may not have created the
        // file by then. A failed open is tried again on the next call.
        if (!m_file.isOpen() && !m_file.open(QIODevice::ReadOnly)) return {};
        m_pending += m_file.readAll();
        qsizetype end = 0;
        // Complete lines are parsed and removed. A last line still being written stays in
        // m_pending until a later call brings its newline.
        while ((end = m_pending.indexOf('\n')) >= 0) {
            const QJsonObject mail = QJsonDocument::fromJson(m_pending.left(end)).object();
            m_codes.insert(mail.value("email").toString(), mail.value("otp").toString());
            m_pending.remove(0, end + 1);
        }
        return m_codes.value(email);
    }

private:
    QFile m_file;
    QByteArray m_pending;
    QHash<QString, QString> m_codes;
};

// Both strings stay empty for an account whose sign-in gave no session.
struct Account {
    QString uid;
    QString token;
};

} // namespace

int main(int argc, char** argv)
{
    // Worker mode is handled before any Qt object exists, since a worker runs its own epoll loop.
    // It needs "--worker" as the sole argument, which is how the workers are started below.
    if (argc == 2 && std::strcmp(argv[1], "--worker") == 0) return runLoadWorker();
    QCoreApplication app(argc, argv);
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption devicesOption("devices", "Simulated devices (two per account).", "N", "1000");
    const QCommandLineOption secondsOption("seconds", "Measured load, in seconds.", "S", "30");
    const QCommandLineOption intervalOption("interval", "Seconds between one device's messages.", "S", "10");
    const QCommandLineOption backendOption("backend", "sqlite or postgresql.", "NAME", "sqlite");
    const QCommandLineOption instancesOption("instances", "trov-server instances (PostgreSQL only).", "N", "1");
    const QCommandLineOption workersOption("workers", "Processes that hold the devices.", "N", "2");
    const QCommandLineOption insertsOption("inserts", "Share of a device's messages that also insert a row (0 to 1).",
                                           "R", "1");
    parser.addOptions({workersOption, devicesOption, secondsOption, intervalOption, backendOption, instancesOption, insertsOption});
    parser.process(app);
    // Halving and doubling in integers makes the count even, as each account needs two devices:
    // 1001 becomes 1000. Text that is not a number reads as 0 and is raised to the minimum of 2.
    // The other options are clamped in the same way.
    const int deviceCount = std::clamp(parser.value(devicesOption).toInt() / 2 * 2, 2, 20000);
    const int seconds = std::clamp(parser.value(secondsOption).toInt(), 5, 600);
    const double interval = std::clamp(parser.value(intervalOption).toDouble(), 0.5, 120.0);
    const bool postgres = parser.value(backendOption) == QLatin1String("postgresql");
    // Several instances are allowed with PostgreSQL alone; with SQLite the option is ignored and
    // one server runs.
    const int instanceCount = postgres ? std::clamp(parser.value(instancesOption).toInt(), 1, 4) : 1;
    const double insertShare = std::clamp(parser.value(insertsOption).toDouble(), 0.0, 1.0);
    const int workerCount = std::clamp(parser.value(workersOption).toInt(), 1, 8);
    raiseFileLimit();
    // The environment is set before the first fixture is created, so that the fixtures and the
    // processes they start find it.
    if (postgres) qputenv("TROV_TEST_BACKEND", "postgresql");
    // As durable as SQLite's synchronous=FULL: every commit reaches the disk.
    qputenv("TROV_POSTGRES_FSYNC", "on");

    // Every client is this process on 127.0.0.1: as a trusted proxy it may hold them all, and
    // sign-ins name a client address of their own so that the per-client limits hold as usual.
    const QStringList serverArguments{"--max-connections",  QString::number(deviceCount + 256),
                                      "--trusted-proxy",    "127.0.0.1",
                                      "--mail-interval",    "0"};
    std::vector<std::unique_ptr<TrovServerFixture>> servers;
    for (int i = 0; i < instanceCount; ++i) {
        auto server = std::make_unique<TrovServerFixture>();
        // Sharing is set up before start(). Accounts are signed in at the first instance alone,
        // yet their tokens and its API key are used on every instance, so the others must work on
        // the same state.
        if (i > 0) server->shareStateWith(*servers.front());
        if (!server->start(serverArguments)) qFatal("trov-server did not start");
        servers.push_back(std::move(server));
    }
    TrovServerFixture& first = *servers.front();

    // Accounts, signed in through the real code flow, a few at a time.
    std::vector<QNetworkAccessManager*> networks;
    // A QNetworkAccessManager opens at most six connections to one host, so requests are spread
    // over 16 of them; account a uses lane a % 16.
    for (int i = 0; i < 16; ++i) networks.push_back(new QNetworkAccessManager(&app));
    auto post = [&](int lane, TrovServerFixture& server, const QString& path, const QByteArray& body,
                    const QString& bearer, const QByteArray& client) {
        QNetworkRequest request(QUrl(server.url() + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        request.setRawHeader("apikey", server.anonKey().toUtf8());
        request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
        if (!client.isEmpty()) request.setRawHeader("X-Forwarded-For", client);
        return networks[size_t(lane) % networks.size()]->post(request, body);
    };
    const int accountCount = deviceCount / 2;
    std::vector<Account> accounts(static_cast<size_t>(accountCount));
    int signedIn = 0;
    Outbox outbox(first.dataPath() + "/outbox.jsonl");
    QElapsedTimer setup;
    setup.start();
    for (int a = 0; a < accountCount; ++a) {
        // The index keeps addresses apart within a run, the random suffix between runs.
        const QString email = QStringLiteral("load%1-%2@bench.test").arg(a).arg(QUuid::createUuid().toString(QUuid::Id128).left(6));
        // Spreads the account number over the last three bytes: account 300 becomes 10.0.1.44.
        const QByteArray client = QStringLiteral("10.%1.%2.%3").arg(a >> 16 & 255).arg(a >> 8 & 255).arg(a & 255).toLatin1();
        QNetworkReply* otp = post(a, first, "/auth/v1/otp", compact({{"email", email}}), first.anonKey(), client);
        // The loop variables are captured by value because the loop has moved on by the time the
        // reply arrives; accounts, outbox and signedIn are captured by reference and live as long
        // as main. The code is looked up once the server has answered, so its mail must be in the
        // outbox by then.
        QObject::connect(otp, &QNetworkReply::finished, otp, [&, otp, a, email, client] {
            otp->deleteLater();
            const QByteArray body = compact({{"email", email}, {"token", outbox.otp(email)}, {"type", "email"}});
            QNetworkReply* verify = post(a, first, "/auth/v1/verify", body, first.anonKey(), client);
            QObject::connect(verify, &QNetworkReply::finished, verify, [&, verify, a] {
                verify->deleteLater();
                const QJsonObject session = QJsonDocument::fromJson(verify->readAll()).object();
                // The vector has its full size from the start, so replies may finish in any order
                // and each fills its own slot.
                accounts[size_t(a)] = {session.value("user").toObject().value("id").toString(),
                                       session.value("access_token").toString()};
                // Counts finished verifications whatever they returned, so that one refused
                // account does not hold up the waits below.
                ++signedIn;
            });
        });
        // Holds the loop back after every 32 accounts until at most 8 are unfinished: at a = 31 it
        // waits for 24. With the next 32 started, about 40 sign-ins are under way at the peak.
        if (a % 32 == 31) waitFor([&] { return signedIn > a - 8; }, 30000);
    }
    waitFor([&] { return signedIn == accountCount; }, 120000);
    std::fprintf(stderr, "bench_load: %d accounts signed in in %.1f s\n", signedIn, double(setup.elapsed()) / 1000);

    // Taken after the sign-ins and before the first device connects, so that memory used by the
    // accounts is not charged to the connections.
    std::vector<qint64> idleKiB;
    for (auto& server : servers) idleKiB.push_back(residentKiB(server->processId()));
    // Returning, instead of exiting, lets the destructors of the fixtures run.
    if (g_stop) return 1;

    // Devices: device 2a and 2a+1 share account a; with two instances they sit on different ones.
    // Worker processes hold them, each a slice of the accounts, so that the load generator is not
    // what limits the figures.
    std::vector<uint16_t> ports;
    for (auto& server : servers) ports.push_back(uint16_t(QUrl(server->url()).port()));
    std::vector<std::unique_ptr<QProcess>> workers;
    // Rounded up so that no account is left over: 500 accounts on 3 workers make slices of 167,
    // 167 and 166. With few accounts the slices can run out early, and the loop's second condition
    // then starts fewer workers than asked for: 5 accounts on 4 workers give 2, 2 and 1.
    const int accountsPerWorker = (accountCount + workerCount - 1) / workerCount;
    for (int w = 0; w < workerCount && w * accountsPerWorker < accountCount; ++w) {
        LoadWorkerConfig config;
        config.ports = ports;
        config.apiKey = first.anonKey().toStdString();
        config.seconds = seconds;
        config.interval = interval;
        config.insertShare = insertShare;
        for (int a = w * accountsPerWorker; a < std::min(accountCount, (w + 1) * accountsPerWorker); ++a)
            config.accounts.push_back({accounts[size_t(a)].uid.toStdString(), accounts[size_t(a)].token.toStdString()});
        auto worker = std::make_unique<QProcess>();
        // Errors go straight to this process's stderr, which leaves the worker's stdout for the
        // lines parsed below.
        worker->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        worker->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--worker")});
        if (!worker->waitForStarted(10000)) qFatal("a load worker did not start");
        const std::string text = writeLoadWorkerConfig(config);
        // The channel stays open after the setup, because the "go" line follows on it. QProcess
        // buffers the text and sends it while the event loop runs in waitFor.
        worker->write(text.data(), qint64(text.size()));
        workers.push_back(std::move(worker));
    }
    // The lines each worker printed so far.
    std::vector<QList<QByteArray>> lines(workers.size());
    // Collects the lines that have arrived, then tells whether each worker has printed one with
    // this prefix. It is polled by waitFor, and lineOf sees just what it has collected.
    auto allHave = [&](const char* prefix) {
        for (size_t w = 0; w < workers.size(); ++w) {
            while (workers[w]->canReadLine()) lines[w].append(workers[w]->readLine().trimmed());
        }
        return std::all_of(lines.begin(), lines.end(), [prefix](const QList<QByteArray>& printed) {
            return std::any_of(printed.begin(), printed.end(),
                               [prefix](const QByteArray& line) { return line.startsWith(prefix); });
        });
    };
    // The first matching line of one worker, or an empty array, which the parsing below turns into
    // zeros or no values.
    auto lineOf = [&](size_t w, const char* prefix) {
        for (const QByteArray& line : lines[w]) {
            if (line.startsWith(prefix)) return line;
        }
        return QByteArray();
    };
    setup.restart();
    waitFor([&] { return allHave("joined "); }, 900000);
    int joined = 0;
    // Skips the seven characters of "joined ", so "joined 500" adds 500.
    for (size_t w = 0; w < workers.size(); ++w) joined += lineOf(w, "joined ").mid(7).toInt();
    std::fprintf(stderr, "bench_load: %d of %d devices joined in %.1f s\n", joined, deviceCount,
                 double(setup.elapsed()) / 1000);
    if (g_stop) return 1;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 500);
    qint64 loadedKiB = 0;
    qint64 idleTotal = 0;
    for (size_t i = 0; i < servers.size(); ++i) {
        loadedKiB += residentKiB(servers[i]->processId());
        idleTotal += idleKiB[i];
    }

    std::vector<qint64> cpuBefore;
    for (auto& server : servers) cpuBefore.push_back(cpuTicks(server->processId()));
    // Start values are subtracted here and end values added after the run, which leaves the ticks
    // used in between.
    qint64 workerCpu = 0;
    for (auto& worker : workers) workerCpu -= cpuTicks(worker->processId());
    for (auto& worker : workers) worker->write("go\n");
    QElapsedTimer run;
    run.start();
    waitFor([&] { return run.elapsed() >= qint64(seconds) * 1000; }, qint64(seconds) * 1000 + 1000);
    const double elapsed = double(run.elapsed()) / 1000;
    // Summed over the instances, with 100 % meaning one full core: 4500 more ticks at 100 per
    // second over 30 s are 45 s of CPU, or 150 %. It is read before the wait for "end", so work
    // after the measured time is left out.
    double cpuPercent = 0;
    for (size_t i = 0; i < servers.size(); ++i)
        cpuPercent += double(cpuTicks(servers[i]->processId()) - cpuBefore[i]) / double(sysconf(_SC_CLK_TCK)) / elapsed * 100;
    for (auto& worker : workers) workerCpu += cpuTicks(worker->processId());
    waitFor([&] { return allHave("end"); }, 120000);

    std::vector<double> broadcastMs;
    std::vector<double> insertMs;
    qint64 held = 0, sent = 0, done = 0, failed = 0;
    for (size_t w = 0; w < workers.size(); ++w) {
        // Labels and numbers alternate on this line, so the numbers sit at the odd positions 1, 3,
        // 5 and 7. A worker that printed no such line adds 0 to each sum.
        const QList<QByteArray> counts = lineOf(w, "held ").split(' ');
        held += counts.value(1).toLongLong();
        sent += counts.value(3).toLongLong();
        done += counts.value(5).toLongLong();
        failed += counts.value(7).toLongLong();
        // The first word is the line's label and is dropped; the rest are latencies in
        // milliseconds. Values of all workers are pooled before the percentiles are taken, since
        // percentiles of single workers could not be combined.
        for (const QByteArray& value : lineOf(w, "b").split(' ').mid(1)) broadcastMs.push_back(value.toDouble());
        for (const QByteArray& value : lineOf(w, "i").split(' ').mid(1)) insertMs.push_back(value.toDouble());
    }
    for (auto& worker : workers) {
        worker->closeWriteChannel();
        if (!worker->waitForFinished(10000)) worker->kill();
    }

    // Divides by the devices joined when the memory was read, not by those held at the end: 20000
    // KiB of growth over 1000 devices is 20 KiB each. The minimum of 1 avoids dividing by zero
    // when none joined.
    const double perConnectionKiB = double(loadedKiB - idleTotal) / double(std::max(1, joined));
    // The table goes to stdout and progress to stderr, so the output can be redirected into a
    // document.
    std::printf("| backend | instances | devices held | KiB/conn | broadcast p50/p95/p99 ms | insert-notify p50/p95/p99 ms"
                " | inserts/s | broadcasts/s | server CPU %% |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    std::printf("| %s | %d | %lld/%d | %.1f | %.1f / %.1f / %.1f | %.1f / %.1f / %.1f | %.0f (%lld failed) | %.0f | %.0f |\n",
                postgres ? "PostgreSQL" : "SQLite", instanceCount, static_cast<long long>(held), deviceCount,
                perConnectionKiB, percentile(broadcastMs, 0.5), percentile(broadcastMs, 0.95),
                percentile(broadcastMs, 0.99), percentile(insertMs, 0.5), percentile(insertMs, 0.95),
                percentile(insertMs, 0.99), double(done) / elapsed, static_cast<long long>(failed),
                double(sent) / elapsed, cpuPercent);
    // The workers' CPU share is summed like the server's; a figure near 100 % per worker means the
    // load generator itself may be limiting the results.
    std::fprintf(stderr,
                 "bench_load: %zu broadcasts and %zu insert notifications delivered; %zu load workers used %.0f %% CPU\n",
                 broadcastMs.size(), insertMs.size(), workers.size(),
                 double(workerCpu) / double(sysconf(_SC_CLK_TCK)) / elapsed * 100);
    return 0;
}
