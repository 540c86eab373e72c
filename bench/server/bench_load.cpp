// trov-server under load, over loopback: simulated devices, two per account, each a realtime
// websocket joined to its account's private channel (broadcasts and insert notifications),
// each sending one sealed broadcast and one clipboard insert every --interval seconds. The
// partner device measures delivery. Bounded by --devices and --seconds.
//
//   build/bench/server/bench_load --devices 2000 --seconds 60 [--backend postgresql] [--instances 2]
//
// Prints one Markdown table row: connections held, server memory per connection, broadcast and
// insert-notification latency (p50/p95/p99 ms), inserts per second, server CPU.
#include "TrovServerFixture.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

QElapsedTimer g_clock;
// Set by SIGINT or SIGTERM: the run ends early and still stops the servers it started.
volatile std::sig_atomic_t g_stop = 0;

qint64 nowUs() { return g_clock.nsecsElapsed() / 1000; }

void waitFor(const std::function<bool()>& done, qint64 timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!g_stop && !done() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
}

void raiseFileLimit()
{
    struct rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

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
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();
}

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
    QString otp(const QString& email)
    {
        if (!m_file.isOpen() && !m_file.open(QIODevice::ReadOnly)) return {};
        m_pending += m_file.readAll();
        qsizetype end = 0;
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

struct Account {
    QString uid;
    QString token;
};

struct Device {
    int index = 0;
    int account = 0;
    TrovServerFixture* server = nullptr;
    std::unique_ptr<QWebSocket> socket;
    bool joined = false;
};

class Load {
public:
    std::vector<double> broadcastMs;
    std::vector<double> insertMs;
    qint64 insertsDone = 0;
    qint64 insertsFailed = 0;
    qint64 broadcastsSent = 0;
    bool measuring = false;

    void onFrame(const QString& text)
    {
        const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
        const QString event = frame.value(QStringLiteral("event")).toString();
        if (!measuring) return;
        if (event == QLatin1String("broadcast")) {
            const qint64 sent = frame.value("payload").toObject().value("payload").toObject().value("t").toInteger();
            broadcastMs.push_back(double(nowUs() - sent) / 1000.0);
        } else if (event == QLatin1String("postgres_changes")) {
            const QString content = frame.value("payload")
                                        .toObject()
                                        .value("data")
                                        .toObject()
                                        .value("record")
                                        .toObject()
                                        .value("content")
                                        .toString();
            const qint64 sent = content.section(QLatin1Char(':'), 1, 1).toLongLong();
            if (sent > 0) insertMs.push_back(double(nowUs() - sent) / 1000.0);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    g_clock.start();
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption devicesOption("devices", "Simulated devices (two per account).", "N", "1000");
    const QCommandLineOption secondsOption("seconds", "Measured load, in seconds.", "S", "30");
    const QCommandLineOption intervalOption("interval", "Seconds between one device's messages.", "S", "10");
    const QCommandLineOption backendOption("backend", "sqlite or postgresql.", "NAME", "sqlite");
    const QCommandLineOption instancesOption("instances", "trov-server instances (PostgreSQL only).", "N", "1");
    const QCommandLineOption insertsOption("inserts", "Share of a device's messages that also insert a row (0 to 1).",
                                           "R", "1");
    parser.addOptions({devicesOption, secondsOption, intervalOption, backendOption, instancesOption, insertsOption});
    parser.process(app);
    const int deviceCount = std::clamp(parser.value(devicesOption).toInt() / 2 * 2, 2, 20000);
    const int seconds = std::clamp(parser.value(secondsOption).toInt(), 5, 600);
    const double interval = std::clamp(parser.value(intervalOption).toDouble(), 0.5, 120.0);
    const bool postgres = parser.value(backendOption) == QLatin1String("postgresql");
    const int instanceCount = postgres ? std::clamp(parser.value(instancesOption).toInt(), 1, 4) : 1;
    const double insertShare = std::clamp(parser.value(insertsOption).toDouble(), 0.0, 1.0);
    raiseFileLimit();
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
        if (i > 0) server->shareStateWith(*servers.front());
        if (!server->start(serverArguments)) qFatal("trov-server did not start");
        servers.push_back(std::move(server));
    }
    TrovServerFixture& first = *servers.front();

    // Accounts, signed in through the real code flow, a few at a time.
    std::vector<QNetworkAccessManager*> networks;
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
        const QString email = QStringLiteral("load%1-%2@bench.test").arg(a).arg(QUuid::createUuid().toString(QUuid::Id128).left(6));
        const QByteArray client = QStringLiteral("10.%1.%2.%3").arg(a >> 16 & 255).arg(a >> 8 & 255).arg(a & 255).toLatin1();
        QNetworkReply* otp = post(a, first, "/auth/v1/otp", compact({{"email", email}}), first.anonKey(), client);
        QObject::connect(otp, &QNetworkReply::finished, otp, [&, otp, a, email, client] {
            otp->deleteLater();
            const QByteArray body = compact({{"email", email}, {"token", outbox.otp(email)}, {"type", "email"}});
            QNetworkReply* verify = post(a, first, "/auth/v1/verify", body, first.anonKey(), client);
            QObject::connect(verify, &QNetworkReply::finished, verify, [&, verify, a] {
                verify->deleteLater();
                const QJsonObject session = QJsonDocument::fromJson(verify->readAll()).object();
                accounts[size_t(a)] = {session.value("user").toObject().value("id").toString(),
                                       session.value("access_token").toString()};
                ++signedIn;
            });
        });
        if (a % 32 == 31) waitFor([&] { return signedIn > a - 8; }, 30000);
    }
    waitFor([&] { return signedIn == accountCount; }, 120000);
    std::fprintf(stderr, "bench_load: %d accounts signed in in %.1f s\n", signedIn, double(setup.elapsed()) / 1000);

    std::vector<qint64> idleKiB;
    for (auto& server : servers) idleKiB.push_back(residentKiB(server->processId()));

    if (g_stop) return 1;
    // Devices: device 2a and 2a+1 share account a; with two instances they sit on different ones.
    // Each sends a heartbeat every 25 s, as the hosted client does (the server drops a silent
    // socket after 60 s).
    Load load;
    std::vector<Device> devices(static_cast<size_t>(deviceCount));
    int joined = 0;
    setup.restart();
    for (int d = 0; d < deviceCount; ++d) {
        Device& device = devices[size_t(d)];
        device.index = d;
        device.account = d / 2;
        device.server = servers[size_t(d) % servers.size()].get();
        device.socket = std::make_unique<QWebSocket>();
        QWebSocket* socket = device.socket.get();
        const Account& account = accounts[size_t(device.account)];
        QObject::connect(socket, &QWebSocket::connected, socket, [socket, &account] {
            const QJsonObject change{{"event", "INSERT"},
                                     {"schema", "public"},
                                     {"table", "clipboard"},
                                     {"filter", "user_id=eq." + account.uid}};
            const QJsonObject config{{"broadcast", QJsonObject{{"self", false}}},
                                     {"postgres_changes", QJsonArray{change}},
                                     {"private", true}};
            socket->sendTextMessage(compact({{"topic", "realtime:clipboard:" + account.uid},
                                             {"event", "phx_join"},
                                             {"payload", QJsonObject{{"config", config}, {"access_token", account.token}}},
                                             {"ref", "1"},
                                             {"join_ref", "1"}}));
        });
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [&load, &device, &joined](const QString& text) {
            if (!device.joined && text.contains(QLatin1String("\"phx_reply\"")) && text.contains(QLatin1String("\"ok\""))) {
                device.joined = true;
                ++joined;
                return;
            }
            load.onFrame(text);
        });
        QObject::connect(socket, &QWebSocket::disconnected, socket, [&device, &joined] {
            if (device.joined) --joined;
            device.joined = false;
        });
        auto* heartbeat = new QTimer(socket);
        QObject::connect(heartbeat, &QTimer::timeout, socket, [socket] {
            socket->sendTextMessage(QStringLiteral(
                R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"hb"})"));
        });
        heartbeat->start(25000 - QRandomGenerator::global()->bounded(5000));
        QUrl url(device.server->url().replace("http://", "ws://") + "/realtime/v1/websocket");
        url.setQuery("apikey=" + device.server->anonKey() + "&vsn=1.0.0");
        socket->open(url);
        if (d % 200 == 199) waitFor([&] { return joined > d - 50; }, 30000);
    }
    waitFor([&] { return joined == deviceCount; }, 120000);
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

    // The load: each device fires on its own timer, spread over the interval.
    const QString sealed = QString::fromLatin1(QByteArray(180, 'x').toBase64());
    std::vector<qint64> cpuBefore;
    for (auto& server : servers) cpuBefore.push_back(cpuTicks(server->processId()));
    std::vector<std::unique_ptr<QTimer>> timers;
    int lane = 0;
    load.measuring = true;
    for (Device& device : devices) {
        auto timer = std::make_unique<QTimer>();
        timer->setInterval(int(interval * 1000));
        QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [&, devicePtr = &device] {
            Device& d = *devicePtr;
            if (!d.joined) return;
            const Account& account = accounts[size_t(d.account)];
            const qint64 t = nowUs();
            d.socket->sendTextMessage(
                compact({{"topic", "realtime:clipboard:" + account.uid},
                         {"event", "broadcast"},
                         {"payload", QJsonObject{{"type", "broadcast"},
                                                 {"event", "clipboard"},
                                                 {"payload", QJsonObject{{"t", t}, {"sealed", sealed}}}}},
                         {"ref", QString::number(t)},
                         {"join_ref", "1"}}));
            ++load.broadcastsSent;
            if (QRandomGenerator::global()->generateDouble() >= insertShare) return;
            QNetworkReply* reply =
                post(++lane, *d.server, "/rest/v1/clipboard",
                     compact({{"content", QStringLiteral("ENC2:%1:%2").arg(t).arg(sealed)},
                              {"content_type", "text/plain"},
                              {"device_source", "bench"}}),
                     account.token, {});
            QObject::connect(reply, &QNetworkReply::finished, reply, [&load, reply] {
                reply->deleteLater();
                if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 201)
                    ++load.insertsDone;
                else
                    ++load.insertsFailed;
            });
        });
        const int offset = QRandomGenerator::global()->bounded(int(interval * 1000));
        QTimer* raw = timer.get();
        QTimer::singleShot(offset, raw, [raw] { raw->start(); });
        timers.push_back(std::move(timer));
    }
    const qint64 benchCpuBefore = cpuTicks(QCoreApplication::applicationPid());
    QElapsedTimer run;
    run.start();
    waitFor([] { return false; }, qint64(seconds) * 1000);
    const double elapsed = double(run.elapsed()) / 1000;
    timers.clear();
    load.measuring = false;
    double cpuPercent = 0;
    for (size_t i = 0; i < servers.size(); ++i)
        cpuPercent += double(cpuTicks(servers[i]->processId()) - cpuBefore[i]) / double(sysconf(_SC_CLK_TCK)) / elapsed * 100;
    const int held = joined;
    const double benchCpuPercent =
        double(cpuTicks(QCoreApplication::applicationPid()) - benchCpuBefore) / double(sysconf(_SC_CLK_TCK)) / elapsed * 100;

    const double perConnectionKiB = double(loadedKiB - idleTotal) / std::max(1, held);
    std::printf("| backend | instances | devices held | KiB/conn | broadcast p50/p95/p99 ms | insert-notify p50/p95/p99 ms"
                " | inserts/s | broadcasts/s | server CPU %% |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    std::printf("| %s | %d | %d/%d | %.1f | %.1f / %.1f / %.1f | %.1f / %.1f / %.1f | %.0f (%lld failed) | %.0f | %.0f |\n",
                postgres ? "PostgreSQL" : "SQLite", instanceCount, held, deviceCount, perConnectionKiB,
                percentile(load.broadcastMs, 0.5), percentile(load.broadcastMs, 0.95), percentile(load.broadcastMs, 0.99),
                percentile(load.insertMs, 0.5), percentile(load.insertMs, 0.95), percentile(load.insertMs, 0.99),
                double(load.insertsDone) / elapsed, static_cast<long long>(load.insertsFailed),
                double(load.broadcastsSent) / elapsed, cpuPercent);
    std::fprintf(stderr,
                 "bench_load: %zu broadcasts and %zu insert notifications delivered; this client used %.0f %% CPU\n",
                 load.broadcastMs.size(), load.insertMs.size(), benchCpuPercent);
    for (Device& device : devices) device.socket->abort();
    return 0;
}
