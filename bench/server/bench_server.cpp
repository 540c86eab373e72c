// trov-server over loopback: broadcast fan-out latency to ten subscribers and
// REST insert throughput. Run: build/bench/server/bench_server
#include "TrovServerFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUuid>
#include <QWebSocket>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <memory>

namespace {

struct Session {
    QString uid;
    QString token;
};

// One server for both benchmarks, started on first use and started again if it is found stopped. A
// failed start ends the program. It is first called from a running benchmark, after main has
// created the QCoreApplication.
TrovServerFixture& server()
{
    static TrovServerFixture instance;
    if (!instance.isRunning() && !instance.start()) qFatal("trov-server did not start");
    return instance;
}

// Has no time limit: a condition that never comes true, such as a lost broadcast, leaves the
// benchmark waiting. Socket and reply callbacks run inside this loop.
void waitFor(const std::function<bool()>& done)
{
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

// Makes one request and blocks until it is finished. The body is returned whatever the HTTP
// status, so a caller sees an error as JSON without the fields it looks for.
QByteArray call(QNetworkAccessManager& network, const QByteArray& method, const QString& path, const QByteArray& body,
                const QString& bearer)
{
    QNetworkRequest request(QUrl(server().url() + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    request.setRawHeader("apikey", server().anonKey().toUtf8());
    request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    QNetworkReply* reply = network.sendCustomRequest(request, method, body);
    waitFor([reply] { return reply->isFinished(); });
    // Deletion is deferred to the event loop, so the reply can still be read on the next line.
    reply->deleteLater();
    return reply->readAll();
}

// Creates a fresh account under a random address, so that benchmarks do not share rows or
// channels. The code is fetched after the first call has returned, as that request is what
// produces it. Both strings are empty if the sign-in is refused.
Session signIn(QNetworkAccessManager& network)
{
    const QString email = QUuid::createUuid().toString(QUuid::WithoutBraces) + "@bench.test";
    call(network, "POST", "/auth/v1/otp", QJsonDocument(QJsonObject{{"email", email}}).toJson(), server().anonKey());
    const QJsonObject session =
        QJsonDocument::fromJson(
            call(network, "POST", "/auth/v1/verify",
                 QJsonDocument(QJsonObject{{"email", email}, {"token", server().lastOtp(email)}, {"type", "email"}})
                     .toJson(),
                 server().anonKey()))
            .object();
    return {session.value("user").toObject().value("id").toString(), session.value("access_token").toString()};
}

// Nearest rank on a sorted copy. For 2000 values p = 0.50 picks index 1000 and p = 1.0 the last
// one, which is how the maximum is obtained below.
double percentile(std::vector<double> values, double p)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

// Times one broadcast from the moment of sending until the last subscriber has it. Every socket
// belongs to the same account and joins the same topic.
void BM_BroadcastFanOut(benchmark::State& state)
{
    const int subscribers = int(state.range(0));
    QNetworkAccessManager network;
    const Session session = signIn(network);
    const QString topic = "realtime:clipboard:" + session.uid;
    QUrl url(server().url().replace("http://", "ws://") + "/realtime/v1/websocket");
    url.setQuery("apikey=" + server().anonKey() + "&vsn=1.0.0");
    std::vector<std::unique_ptr<QWebSocket>> sockets;
    int joined = 0;
    int received = 0;
    // Runs one past the number of subscribers, since socket 0 is the sender: 10 subscribers need
    // 11 sockets.
    for (int i = 0; i <= subscribers; ++i) {
        auto socket = std::make_unique<QWebSocket>();
        QWebSocket* raw = socket.get();
        QObject::connect(raw, &QWebSocket::textMessageReceived, [&joined, &received](const QString& text) {
            const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
            const QString event = frame.value("event").toString();
            if (event == "phx_reply")
                ++joined;
            else if (event == "broadcast")
                ++received;
        });
        QObject::connect(raw, &QWebSocket::connected, [raw, topic, &session] {
            // With "self" off the sender does not get its own message back, so received ends at
            // exactly the number of subscribers. With "ack" off the server is not asked to confirm
            // each broadcast.
            const QJsonObject config{{"broadcast", QJsonObject{{"ack", false}, {"self", false}}}, {"private", true}};
            raw->sendTextMessage(
                QJsonDocument(
                    QJsonObject{{"topic", topic},
                                {"event", "phx_join"},
                                {"ref", "1"},
                                {"join_ref", "1"},
                                {"payload", QJsonObject{{"config", config}, {"access_token", session.token}}}})
                    .toJson(QJsonDocument::Compact));
        });
        // Opened after both handlers are connected, so that neither the connection nor the first
        // frame is missed.
        raw->open(url);
        sockets.push_back(std::move(socket));
    }
    // Every socket must have its join answered before the first send; a subscriber joining later
    // would miss a broadcast, and the wait in the loop would not end.
    waitFor([&] { return joined == subscribers + 1; });
    QWebSocket& sender = *sockets.front();
    std::vector<double> latencies;
    int sequence = 0;
    for (auto _ : state) {
        // Can be reset here because the previous round waited for all its deliveries, so none is
        // still on its way.
        received = 0;
        // Built before the clock starts, so that making the id and the 205-character content is
        // not timed. Wrapping it in the frame and turning that into JSON is.
        const QJsonObject payload{{"type", "broadcast"},
                                  {"event", "clipboard"},
                                  {"payload",
                                   QJsonObject{{"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                               {"content", "ENC2:" + QString(200, 'x')}}}};
        QElapsedTimer clock;
        clock.start();
        sender.sendTextMessage(QJsonDocument(QJsonObject{{"topic", topic},
                                                         {"event", "broadcast"},
                                                         {"ref", QString::number(++sequence)},
                                                         {"join_ref", "1"},
                                                         {"payload", payload}})
                                   .toJson(QJsonDocument::Compact));
        waitFor([&] { return received == subscribers; });
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        latencies.push_back(seconds * 1000);
        // Hands over the time measured here, as UseManualTime requires, so the work around the
        // clock does not count.
        state.SetIterationTime(seconds);
    }
    state.counters["p50_ms"] = percentile(latencies, 0.50);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    state.counters["max_ms"] = percentile(latencies, 1.0);
}
// The fixed count gives the percentiles 2000 samples: p99 is index 1979, with 20 slower ones above
// it.
BENCHMARK(BM_BroadcastFanOut)->Arg(10)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

// Each iteration sends a batch of inserts at once and waits for the whole batch, so its time is
// that of the slowest request.
void BM_RestInserts(benchmark::State& state)
{
    const int concurrent = int(state.range(0));
    QNetworkAccessManager network;
    const Session session = signIn(network);
    for (auto _ : state) {
        // The callbacks hold a reference to this local, which works because the iteration does not
        // end before each of them has run.
        int finished = 0;
        for (int i = 0; i < concurrent; ++i) {
            const QByteArray row = QJsonDocument(QJsonObject{{"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                                             {"user_id", session.uid},
                                                             {"content", "ENC2:" + QString(200, 'x')},
                                                             {"content_type", "text/plain"},
                                                             {"device_source", "bench"}})
                                       .toJson(QJsonDocument::Compact);
            // Posted directly and not through call(), which would wait for each reply and so send
            // the rows one after another.
            QNetworkRequest request(QUrl(server().url() + "/rest/v1/clipboard"));
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
            request.setRawHeader("apikey", server().anonKey().toUtf8());
            request.setRawHeader("Authorization", "Bearer " + session.token.toUtf8());
            QNetworkReply* reply = network.post(request, row);
            QObject::connect(reply, &QNetworkReply::finished, [reply, &finished, &state] {
                // A status other than 201 marks the benchmark as failed. The reply is still
                // counted, or the wait below would never end.
                if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 201)
                    state.SkipWithError("insert failed");
                ++finished;
                reply->deleteLater();
            });
        }
        waitFor([&] { return finished == concurrent; });
    }
    // Counts rows, not batches, so the reported rate is inserts per second: 100 iterations of 6
    // make 600 items.
    state.SetItemsProcessed(state.iterations() * concurrent);
}
// Six matches the connections QNetworkAccessManager opens to one host, so the whole batch can be
// under way together. Real time is used because most of the waiting is for another process, which
// this one's CPU time would not show.
BENCHMARK(BM_RestInserts)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // Must exist before the benchmarks run, as their sockets, network requests and waits need its
    // event loop.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
