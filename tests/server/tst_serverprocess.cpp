/*
 * Runs trov-server as a child process and checks it from outside, over HTTP, websockets and raw
 * sockets, and through the files in its data folder. One server, started in initTestCase with the
 * hooks and two allowed origins, serves many of the tests; those that need other options, a crash
 * or fresh rate limits start their own. Since accounts and rows stay in the shared server, its
 * tests sign in under different addresses. ServerClient sends ordinary requests, while headOf,
 * rawExchange and parseAnswer form a second path for requests and header checks that need exact
 * bytes.
 */
#include "ServerClient.h"
#include "WebSocketFrames.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QTcpSocket>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>
#include <QtTest>
#include <algorithm>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One exchange over a raw socket, for requests a well-behaved client would not send.
struct RawAnswer {
    // Stays 0 until a complete head has arrived, so 0 means that there was no usable answer, and a
    // comparison with a real status then fails.
    int status = 0;
    QByteArray head;
    QByteArray body;
    bool closed = false;

    // Gives an empty object when the body is not a JSON object, so a missing field shows up as an
    // empty value in the caller's comparison.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

RawAnswer parseAnswer(const QByteArray& data)
{
    RawAnswer answer;
    const qsizetype end = data.indexOf("\r\n\r\n");
    // Without the blank line the head may still be growing, so the default answer is returned and
    // the caller tries again with more data.
    if (end < 0) return answer;
    answer.head = data.left(end);
    answer.body = data.mid(end + 4);
    // "HTTP/1.1 " is nine characters long, and the three after it are the status code.
    answer.status = answer.head.mid(9, 3).toInt();
    return answer;
}

// Whether the exchange then waits for the server to close the connection: a refusal closes it, while
// a kept-alive connection would hold the wait for its full length.
enum class AfterAnswer { leaveOpen, awaitClose };

// Sends the bytes as they are and collects the answer until its Content-Length is reached, the
// connection closes or the time is up. An answer that names no length ends only by the last two,
// so such an exchange can take the full timeout.
RawAnswer rawExchange(const QString& url, const QByteArray& request, AfterAnswer after = AfterAnswer::leaveOpen,
                      int timeoutMs = 5000)
{
    QTcpSocket socket;
    const QUrl base(url);
    socket.connectToHost(base.host(), quint16(base.port()));
    if (!socket.waitForConnected(timeoutMs)) return {};
    socket.write(request);
    QByteArray data;
    QElapsedTimer clock;
    clock.start();
    bool closed = false;
    while (clock.elapsed() < timeoutMs) {
        // The wait is short so that the clock and the socket's state are looked at again at least
        // every 100 ms. Reading comes before the state check, so bytes that arrive together with
        // the close are kept.
        socket.waitForReadyRead(100);
        data += socket.readAll();
        const RawAnswer answer = parseAnswer(data);
        // The lower-case copy serves to find the position; it has the same length as the original,
        // so the offset fits there too. The search text is 16 characters long, hence the mid(at +
        // 16) below.
        const qsizetype at = answer.head.toLower().indexOf("content-length: ");
        if (answer.status && at >= 0 && answer.body.size() >= answer.head.mid(at + 16).split('\r').first().toLongLong())
            break;
        if (socket.state() != QAbstractSocket::ConnectedState) {
            closed = true;
            break;
        }
    }
    RawAnswer answer = parseAnswer(data);
    // A refusal closes the connection: the body it did not read is never taken.
    if (!closed && after == AfterAnswer::awaitClose && socket.waitForDisconnected(3000)) closed = true;
    // Covers a close that was noticed in the loop, one waited for, and one that the socket learned
    // of in between.
    answer.closed = closed || socket.state() != QAbstractSocket::ConnectedState;
    return answer;
}

// Writes the request line, a Host line, the given headers and the blank line. Nothing is encoded
// or added: the path has to be percent-encoded by the caller, and a body needs its own
// Content-Length.
QByteArray headOf(const QByteArray& method, const QString& path, const QList<QPair<QByteArray, QByteArray>>& headers)
{
    QByteArray head = method + ' ' + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    return head + "\r\n";
}

// Every value of a header in an answer's head (names compared without case).
QList<QByteArray> headerValues(const RawAnswer& answer, const QByteArray& name)
{
    QList<QByteArray> values;
    for (const QByteArray& line : answer.head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        // The name has to be given in lower case, since only the line's side is lowered. The
        // status line normally has no colon and drops out, and trimming removes the '\r' that
        // splitting at '\n' leaves.
        if (colon > 0 && line.left(colon).trimmed().toLower() == name) values.append(line.mid(colon + 1).trimmed());
    }
    return values;
}

QByteArray corsHeaders(const RawAnswer& answer)
{
    // Joins the matching lines into one byte array, so a test can demand that it is empty and
    // thereby rule out CORS headers it did not think of.
    QByteArray found;
    for (const QByteArray& line : answer.head.split('\n')) {
        if (line.toLower().startsWith("access-control-")) found += line;
    }
    return found;
}

QUrl socketUrl(const TrovServerFixture& server, const QString& vsn)
{
    QUrl url(server.url().replace("http://", "ws://") + "/realtime/v1/websocket");
    // The key travels in the query here, not in a header, and vsn picks the frame format: "1.0.0"
    // for objects, "2.0.0" for arrays.
    url.setQuery("apikey=" + server.anonKey() + "&vsn=" + vsn);
    return url;
}

// A client's websocket text frame (the mask is fixed; nothing here is secret).
QByteArray maskedTextFrame(const QByteArray& payload)
{
    std::string frame;
    // 0x1 is the opcode for text. The websocket protocol requires frames from a client to be
    // masked, so this socket has to do it by hand, which QWebSocket does for the others.
    WebSocketFrames::appendClientFrame(frame, 0x1, payload.toStdString(), 0x12345678);
    return QByteArray::fromStdString(frame);
}

// Takes the whole messages off the front of what a server sent.
QList<QByteArray> takeMessages(std::string& received, std::string& fragments)
{
    QList<QByteArray> messages;
    size_t at = 0;
    WebSocketFrames::Frame frame;
    // takeFrame moves the position past each whole frame. A frame of which just a part has arrived
    // ends the loop and stays in the buffer for the next call.
    while (WebSocketFrames::takeFrame(received, at, frame) == WebSocketFrames::Take::whole) {
        fragments += frame.payload;
        // A message can be split over several frames, and it is complete at the one with fin set.
        // The exchange hands over the collected text and empties it for the next message; it is
        // kept by the caller because a message may span two calls.
        if (frame.fin) messages.append(QByteArray::fromStdString(std::exchange(fragments, {})));
    }
    // Removes the consumed bytes once at the end, not per frame, which would move the remaining
    // megabytes again and again.
    received.erase(0, at);
    return messages;
}

} // namespace

// trov-server as a process: its start line, the gateway, error shapes, the
// realtime socket, the test hooks, and durability across a crash.
class TestServerProcess : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void startLineAndDataFolder();
    void gatewayRejects_data();
    void gatewayRejects();
    void authErrorShapes_data();
    void authErrorShapes();
    void realtimeFrames();
    void slowReaderGetsEveryMessageInOrder();
    void realtimeRefusesBadKey();
    void channelClosesWhenTokenExpires();
    void testHooks();
    void hooksNeedTheSwitch();
    void acknowledgedRowsSurviveKill();

    void googleStandInOnlyWithTestHooks_data();
    void googleStandInOnlyWithTestHooks();
    void signInCodesCannotBeGuessed();
    void redirectTargets_data();
    void redirectTargets();
    void bodiesRefusedOnTheirHead_data();
    void bodiesRefusedOnTheirHead();
    void halfOpenConnectionsDoNotStarveOthers();
    void deletedAccountTokensRefusedEverywhere();
    void storageNamesAndFields_data();
    void storageNamesAndFields();
    void signInCodesNeverLogged();
    void perAccountLimits();
    void keyFilesRetightenedOnStart();
    void settingsOfferGoogleOnlyWhereItIsTaken();
    void corsPreflight_data();
    void corsPreflight();
    void corsOnAnswers_data();
    void corsOnAnswers();
    void allowOriginRefusesWhatIsNoOrigin_data();
    void allowOriginRefusesWhatIsNoOrigin();

private:
    // Shared by the tests, and so are its accounts, faults and limits. A test that sets a fault
    // here has to use it up, or a later test on the same path gets it.
    TrovServerFixture m_server;
};

// Pages of these two origins may call the server from a browser (the second is given with its
// scheme's own port, which browsers leave out).
const QByteArray pageOrigin = "https://page.example:8443";
const QByteArray staticOrigin = "http://static.example";

void TestServerProcess::initTestCase()
{
    // The origins are spelled with capitals, a trailing slash and a default port, while the CORS
    // tests send them as a browser does, so the server has to bring them to that form. If this
    // slot fails, Qt Test runs none of the tests.
    QVERIFY2(m_server.start({"--test-hooks", "--allow-origin", "HTTPS://Page.Example:8443/", "--allow-origin",
                             "http://static.example:80"}),
             "trov-server did not start");
}

void TestServerProcess::startLineAndDataFolder()
{
    QVERIFY(m_server.url().startsWith("http://127.0.0.1:"));
    QCOMPARE(m_server.serviceUrl(), m_server.url());
    QVERIFY(m_server.anonKey() != m_server.serviceKey());
    // With an external database URL there is no SQLite file to look for; the two key files are
    // expected either way.
    const QStringList files = m_server.databaseUrl().isEmpty() ? QStringList{"jwt-secret", "keys.json", "trov.sqlite"}
                                                               : QStringList{"jwt-secret", "keys.json"};
    for (const QString& name : files) {
        const QFileInfo info(m_server.dataPath() + "/" + name);
        QVERIFY2(info.exists(), qPrintable(name));
        // Masks out the four group and other bits and demands that none is set, so the owner's own
        // bits may be anything.
        QCOMPARE(info.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());
    }
    ServerClient http(m_server);
    const QString email = "start@trov.test";
    // The first sign-in of a new address is what makes the mail a "signup", so no other test may
    // use this address.
    http.signIn(email);
    const QJsonObject mail = m_server.lastMail(email);
    // The object's keys come back sorted, so the list has to be written in alphabetical order. It
    // also fails when a field is added to the mail.
    QCOMPARE(mail.keys(), QStringList({"created_at", "email", "link", "otp", "type"}));
    QCOMPARE(mail.value("type").toString(), QString("signup"));
    QVERIFY(QFileInfo(m_server.dataPath() + "/outbox.jsonl").permissions().testFlag(QFile::ReadOwner));
}

// A missing key and a wrong one give different messages. The wrong ones are tried both as an
// opaque key and in the three-part form of a token, and across three services, since the check
// lies in front of them all.
void TestServerProcess::gatewayRejects_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("apikey");
    QTest::addColumn<QString>("message");
    QTest::newRow("rest without key") << "/rest/v1/clipboard" << QByteArray() << "No API key found in request";
    QTest::newRow("auth with wrong key") << "/auth/v1/user" << QByteArray("sb_publishable_nope") << "Invalid API key";
    QTest::newRow("storage with wrong key")
        << "/storage/v1/object/clipboard-files/x" << QByteArray("a.b.c") << "Invalid API key";
}

void TestServerProcess::gatewayRejects()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, apikey);
    ServerClient http(m_server);
    QList<QPair<QByteArray, QByteArray>> headers;
    // An empty value means that the header is left out altogether, which is a different case from
    // a header with an empty value.
    if (!apikey.isEmpty()) headers.append(qMakePair(QByteArray("apikey"), apikey));
    const ServerAnswer answer = http.send("GET", path, {}, headers);
    QCOMPARE(answer.status, 401);
    QTEST(answer.json().value("message").toString(), "message");
    QVERIFY(answer.json().contains("hint"));
}

void TestServerProcess::authErrorShapes_data()
{
    QTest::addColumn<bool>("versioned");
    QTest::newRow("2024-01-01") << true;
    QTest::newRow("legacy") << false;
}

void TestServerProcess::authErrorShapes()
{
    QFETCH(bool, versioned);
    ServerClient http(m_server);
    auto headers = http.as();
    // The version header picks the shape of the error body. With it "code" is the text code and
    // the text is in "message"; without it "code" is the number 400, the text code moves to
    // "error_code" and the text to "msg".
    if (versioned) headers.append(qMakePair(QByteArray("X-Supabase-Api-Version"), QByteArray("2024-01-01")));
    const ServerAnswer answer =
        http.send("POST", "/auth/v1/token?grant_type=refresh_token", R"({"refresh_token":"zzzzzzzzzzzz"})", headers);
    QCOMPARE(answer.status, 400);
    // The code is also in a header, and there it is the same for both shapes.
    QCOMPARE(answer.header("x-sb-error-code"), QByteArray("refresh_token_not_found"));
    const QJsonObject body = answer.json();
    if (versioned) {
        QCOMPARE(body.value("code").toString(), QString("refresh_token_not_found"));
        QCOMPARE(body.value("message").toString(), QString("Invalid Refresh Token: Refresh Token Not Found"));
        QCOMPARE(answer.header("X-Supabase-Api-Version"), QByteArray("2024-01-01"));
    } else {
        QCOMPARE(body.value("code").toInt(), 400);
        QCOMPARE(body.value("error_code").toString(), QString("refresh_token_not_found"));
        QVERIFY(body.contains("msg"));
    }
}

static QJsonObject nextFrame(QSignalSpy& spy)
{
    // Looks at the queue before waiting: the spy may already hold a frame, and wait() would then
    // sit there for another one. A timeout gives an empty object, so the comparison that follows
    // fails instead of hanging.
    if (spy.isEmpty() && !spy.wait(5000)) return {};
    return QJsonDocument::fromJson(spy.takeFirst().at(0).toString().toUtf8()).object();
}

// Walks one socket through a channel's life in order: heartbeat, a message to a topic not joined,
// join, broadcast, a row change, leave, and a refused join. The frames are taken one by one, so an
// extra or missing frame shifts the later checks.
void TestServerProcess::realtimeFrames()
{
    ServerClient http(m_server);
    const QJsonObject session = http.signIn("frames@trov.test");
    const QString uid = session.value("user").toObject().value("id").toString();
    const QString token = session.value("access_token").toString();
    QUrl url(m_server.url().replace("http://", "ws://") + "/realtime/v1/websocket");
    url.setQuery("apikey=" + m_server.anonKey() + "&vsn=1.0.0");
    QWebSocket socket;
    QSignalSpy frames(&socket, &QWebSocket::textMessageReceived);
    QSignalSpy connected(&socket, &QWebSocket::connected);
    socket.open(url);
    QVERIFY(connected.wait(5000));
    auto send = [&](const QJsonObject& message) {
        socket.sendTextMessage(QJsonDocument(message).toJson(QJsonDocument::Compact));
    };

    // A heartbeat goes to the topic "phoenix", which needs no join, and it is answered under its
    // own ref.
    send({{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", QJsonObject{}}, {"ref", "1"}});
    QJsonObject frame = nextFrame(frames);
    QCOMPARE(frame.value("event").toString(), QString("phx_reply"));
    QCOMPARE(frame.value("ref").toString(), QString("1"));
    QCOMPARE(frame.value("payload").toObject().value("status").toString(), QString("ok"));

    // No channel was joined yet, so the broadcast is answered with a reason instead of being
    // dropped without a word.
    send({{"topic", "realtime:nowhere"}, {"event", "broadcast"}, {"payload", QJsonObject{}}, {"ref", "2"}});
    frame = nextFrame(frames);
    QCOMPARE(frame.value("payload").toObject().value("response").toObject().value("reason").toString(),
             QString("unmatched topic"));

    const QString topic = "realtime:clipboard:" + uid;
    const QJsonObject change{
        {"event", "INSERT"}, {"schema", "public"}, {"table", "clipboard"}, {"filter", "user_id=eq." + uid}};
    // Asks for all three things at once: broadcasts with ack and self, presence turned off, and
    // the inserts into clipboard for this user. The topic is private, so the join below has to
    // bring the user's token.
    const QJsonObject config{{"broadcast", QJsonObject{{"ack", true}, {"self", true}}},
                             {"presence", QJsonObject{{"key", ""}, {"enabled", false}}},
                             {"postgres_changes", QJsonArray{change}},
                             {"private", true}};
    // The join's ref "3" serves as join_ref for what follows on this channel, and the server uses
    // it again when it closes the channel.
    send({{"topic", topic},
          {"event", "phx_join"},
          {"payload", QJsonObject{{"config", config}, {"access_token", token}}},
          {"ref", "3"},
          {"join_ref", "3"}});
    // A join with postgres_changes gives two frames: the reply, which repeats the request with a
    // numeric id added, and then a system message once the subscription stands. Both have to be
    // taken before the next step.
    frame = nextFrame(frames);
    QCOMPARE(frame.value("payload").toObject().value("status").toString(), QString("ok"));
    const QJsonObject echoed = frame.value("payload")
                                   .toObject()
                                   .value("response")
                                   .toObject()
                                   .value("postgres_changes")
                                   .toArray()
                                   .at(0)
                                   .toObject();
    QCOMPARE(echoed.value("filter").toString(), change.value("filter").toString());
    QVERIFY(echoed.value("id").isDouble());
    frame = nextFrame(frames);
    QCOMPARE(frame.value("event").toString(), QString("system"));
    QCOMPARE(frame.value("payload").toObject().value("message").toString(), QString("Subscribed to PostgreSQL"));

    // self:true echoes the broadcast; ack:true replies to it.
    const QJsonObject payload{{"type", "broadcast"}, {"event", "clipboard"}, {"payload", QJsonObject{{"n", 1}}}};
    send({{"topic", topic}, {"event", "broadcast"}, {"payload", payload}, {"ref", "4"}, {"join_ref", "3"}});
    // The echo and the reply may come in either order, so the two events are compared as a set.
    // Getting the same event twice would leave one entry and fail.
    QSet<QString> events;
    for (int i = 0; i < 2; ++i) events.insert(nextFrame(frames).value("event").toString());
    QCOMPARE(events, QSet<QString>({"broadcast", "phx_reply"}));

    const QByteArray row = QJsonDocument(QJsonObject{{"user_id", uid},
                                                     {"content", "ENC2:x"},
                                                     {"content_type", "text/plain"},
                                                     {"device_source", "t"}})
                               .toJson();
    // The row is inserted over HTTP, not through the socket, so the frame that follows shows that
    // a change made elsewhere reaches the channel.
    QCOMPARE(http.send("POST", "/rest/v1/clipboard", row, http.as(token)).status, 201);
    frame = nextFrame(frames);
    QCOMPARE(frame.value("event").toString(), QString("postgres_changes"));
    const QJsonObject data = frame.value("payload").toObject().value("data").toObject();
    QCOMPARE(data.value("type").toString(), QString("INSERT"));
    // The change lists the ids of the subscriptions it matched, and a client uses them to find its
    // handler; it has to be the id given in the join reply.
    QCOMPARE(frame.value("payload").toObject().value("ids").toArray().at(0).toInteger(),
             echoed.value("id").toInteger());
    QCOMPARE(data.value("record").toObject().value("device_source").toString(), QString("t"));

    // Leaving also gives two frames: the reply to the leave, then phx_close, whose ref is the one
    // of the join, 3, and not the 5 of the leave.
    send({{"topic", topic}, {"event", "phx_leave"}, {"payload", QJsonObject{}}, {"ref", "5"}, {"join_ref", "3"}});
    QCOMPARE(nextFrame(frames).value("event").toString(), QString("phx_reply"));
    frame = nextFrame(frames);
    QCOMPARE(frame.value("event").toString(), QString("phx_close"));
    QCOMPARE(frame.value("ref").toString(), QString("3"));

    // Another user's private topic is refused.
    send({{"topic", "realtime:clipboard:" + QUuid::createUuid().toString(QUuid::WithoutBraces)},
          {"event", "phx_join"},
          {"payload", QJsonObject{{"config", QJsonObject{{"private", true}}}, {"access_token", token}}},
          {"ref", "6"},
          {"join_ref", "6"}});
    // The random id belongs to nobody, but the token is good, so the refusal comes from comparing
    // the topic with the user and not from the login.
    frame = nextFrame(frames);
    QCOMPARE(frame.value("payload").toObject().value("status").toString(), QString("error"));
    QVERIFY(frame.value("payload")
                .toObject()
                .value("response")
                .toObject()
                .value("reason")
                .toString()
                .startsWith("Unauthorized: "));
}

// The server writes a websocket's frames straight to the kernel while nothing of it waits in its
// own buffer. A reader that stops reading fills the kernel's buffers (about 4 MiB on loopback
// here), so the rest waits in the server. Then the reader takes a little at a time while more
// comes, which makes room in the kernel while the server still holds older frames: nothing may
// overtake them, go missing or hold the sender up.
void TestServerProcess::slowReaderGetsEveryMessageInOrder()
{
    ServerClient http(m_server);
    const QJsonObject session = http.signIn("slow-reader@trov.test");
    const QString uid = session.value("user").toObject().value("id").toString();
    const QString token = session.value("access_token").toString();
    const QString topic = "realtime:clipboard:" + uid;
    // With self off, the sender's own broadcasts do not come back to it, so the sending socket
    // receives nothing but replies and these can be matched by ref.
    auto join = [&](const QString& ref) {
        const QJsonObject config{{"broadcast", QJsonObject{{"ack", true}, {"self", false}}}, {"private", true}};
        return QJsonDocument(QJsonObject{{"topic", topic},
                                         {"event", "phx_join"},
                                         {"payload", QJsonObject{{"config", config}, {"access_token", token}}},
                                         {"ref", ref},
                                         {"join_ref", ref}})
            .toJson(QJsonDocument::Compact);
    };

    // The reader: a plain socket, read only when the test says so.
    const QUrl url = socketUrl(m_server, "1.0.0");
    // A bare descriptor is used because a QTcpSocket reads into its own buffer whenever the event
    // loop runs, and waiting for the sender's replies runs it. The kernel's buffers would then
    // never fill.
    const int reader = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Made right after the socket, so a check that fails and returns early still closes the
    // descriptor.
    const auto closeReader = qScopeGuard([reader] { ::close(reader); });
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(url.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(reader, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    auto sendAll = [&](const QByteArray& data) {
        for (qsizetype sent = 0; sent < data.size();) {
            // send() may take just a part, so the loop goes on from where it stopped. MSG_NOSIGNAL
            // turns a closed connection into an error result; without it SIGPIPE would end the
            // whole test program.
            const ssize_t n = ::send(reader, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += n;
        }
        return true;
    };
    std::string received;
    // Takes up to `most` bytes, waiting at most `waitMs` for the first.
    auto receive = [&](size_t most, int waitMs) {
        size_t taken = 0;
        char chunk[64 * 1024];
        pollfd readable{reader, POLLIN, 0};
        // Waits only for the first bytes; what follows is read without blocking. A result of 0
        // therefore means that nothing came in time or that the connection ended, and the loops
        // that call this stop on it.
        if (::poll(&readable, 1, waitMs) <= 0) return taken;
        while (taken < most) {
            const ssize_t n = ::recv(reader, chunk, std::min(sizeof chunk, most - taken), MSG_DONTWAIT);
            if (n <= 0) break;
            received.append(chunk, size_t(n));
            taken += size_t(n);
        }
        return taken;
    };
    // The upgrade request is written by hand, since this socket has no websocket layer. The status
    // line is checked, the rest of the answer is skipped.
    QVERIFY(sendAll("GET " + url.path().toLatin1() + "?" + url.query(QUrl::FullyEncoded).toLatin1()
                    + " HTTP/1.1\r\nHost: " + url.authority().toLatin1()
                    + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n"));
    while (received.find("\r\n\r\n") == std::string::npos && receive(4096, 5000) > 0) {
    }
    QVERIFY2(received.rfind("HTTP/1.1 101", 0) == 0, received.c_str());
    // Cuts at the end of the head and not at the end of the data, because frames may already have
    // arrived in the same read.
    received.erase(0, received.find("\r\n\r\n") + 4);
    QVERIFY(sendAll(maskedTextFrame(join("1"))));
    std::string fragments;
    QList<QByteArray> messages;
    while (messages.isEmpty() && receive(4096, 5000) > 0) messages = takeMessages(received, fragments);
    QVERIFY(!messages.isEmpty());
    QCOMPARE(QJsonDocument::fromJson(messages.first()).object().value("payload").toObject().value("status").toString(),
             QString("ok"));
    // The join reply is taken out, so from here on the list holds broadcasts and its index can be
    // compared with their number.
    messages.clear();

    QWebSocket sender;
    QSignalSpy frames(&sender, &QWebSocket::textMessageReceived);
    QSignalSpy connected(&sender, &QWebSocket::connected);
    sender.open(url);
    QVERIFY(connected.wait(5000));
    sender.sendTextMessage(QString::fromUtf8(join("1")));
    QCOMPARE(nextFrame(frames).value("payload").toObject().value("status").toString(), QString("ok"));
    // Forty messages of 256 KiB. While the reader takes nothing, the part that the kernel cannot
    // hold has to wait in the server, which is the state this test needs.
    constexpr int large = 40; // 10 MiB: more than the kernel's buffers take
    constexpr int count = large + 24;
    // Large ones fill the buffers; small ones come whole in one read, while the server still
    // drains what it holds into the room the reader just made.
    auto fillOf = [&](int n) { return QString(n < large ? 256 * 1024 : 1024, QChar('f')); };
    // The number n travels in the payload for the reader and, shifted by two, as the ref for the
    // reply: the join used ref 1, so message 0 has ref 2 and the last one, 63, has ref 65.
    auto broadcast = [&](int n) {
        const QJsonObject payload{{"type", "broadcast"}, {"event", "clipboard"}, {"payload", QJsonObject{{"n", n}, {"fill", fillOf(n)}}}};
        sender.sendTextMessage(QString::fromUtf8(QJsonDocument(QJsonObject{{"topic", topic},
                                                                           {"event", "broadcast"},
                                                                           {"payload", payload},
                                                                           {"ref", QString::number(n + 2)},
                                                                           {"join_ref", "1"}})
                                                     .toJson(QJsonDocument::Compact)));
    };
    // Takes the next reply and demands that it is the one for n, so the replies too have to come
    // in order. If the server waited for the slow reader, none would come and nextFrame would run
    // into its timeout.
    auto answered = [&](int n) {
        const QJsonObject ack = nextFrame(frames);
        return ack.value("ref").toString() == QString::number(n + 2)
               && ack.value("payload").toObject().value("status").toString() == QLatin1String("ok");
    };
    // The large ones while the reader reads nothing: each is still answered.
    for (int n = 0; n < large; ++n) broadcast(n);
    for (int n = 0; n < large; ++n) QVERIFY2(answered(n), qPrintable(QString::number(n)));
    // The rest, each after the reader took up to 2 MiB.
    for (int n = large; n < count; ++n) {
        // A wait of 0 takes what the kernel has right now. That frees room there just before the
        // next small message is sent, the moment at which it could slip ahead of older data held
        // in the server.
        receive(2 * 1024 * 1024, 0);
        broadcast(n);
        QVERIFY2(answered(n), qPrintable(QString::number(n)));
    }

    QElapsedTimer clock;
    clock.start();
    // What the reader took during the sending is unpacked first. If everything had arrived by
    // then, the receive in the loop would find nothing and these messages would be missed.
    messages = takeMessages(received, fragments);
    while (messages.size() < count && clock.elapsed() < 30000 && receive(4 * 1024 * 1024, 5000) > 0)
        messages += takeMessages(received, fragments);
    // Demands the exact number, so a message delivered twice in the last batch is noticed as well
    // as one that is missing.
    QCOMPARE(messages.size(), count);
    for (int n = 0; n < count; ++n) {
        const QJsonObject message = QJsonDocument::fromJson(messages[n]).object();
        QCOMPARE(message.value("event").toString(), QString("broadcast"));
        const QJsonObject inner = message.value("payload").toObject().value("payload").toObject();
        // The position in the list has to equal the number sent: this catches overtaking.
        // Comparing the whole fill then catches frames that were cut or mixed.
        QCOMPARE(inner.value("n").toInt(), n);
        QCOMPARE(inner.value("fill").toString(), fillOf(n));
    }
}

void TestServerProcess::realtimeRefusesBadKey()
{
    QUrl url(m_server.url().replace("http://", "ws://") + "/realtime/v1/websocket");
    url.setQuery("apikey=nope&vsn=2.0.0");
    QWebSocket socket;
    QSignalSpy connected(&socket, &QWebSocket::connected);
    // The name error is both a getter and a signal in QWebSocket, so the overload with the
    // parameter has to be picked explicitly.
    QSignalSpy failed(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error));
    socket.open(url);
    QVERIFY(failed.wait(5000));
    // The refusal has to come during the handshake. A server that accepted the socket and closed
    // it afterwards would have fired connected first.
    QCOMPARE(connected.size(), 0);
}

void TestServerProcess::channelClosesWhenTokenExpires()
{
    TrovServerFixture shortLived;
    // Needs a server of its own, as the lifetime applies to every token it issues and two seconds
    // would end the sessions of the other tests.
    QVERIFY(shortLived.start({"--jwt-expiry", "2"}));
    ServerClient http(shortLived);
    const QJsonObject session = http.signIn("short@trov.test");
    QCOMPARE(session.value("expires_in").toInt(), 2);
    const QString uid = session.value("user").toObject().value("id").toString();
    QUrl url(shortLived.url().replace("http://", "ws://") + "/realtime/v1/websocket");
    url.setQuery("apikey=" + shortLived.anonKey() + "&vsn=2.0.0");
    QWebSocket socket;
    QSignalSpy frames(&socket, &QWebSocket::textMessageReceived);
    QSignalSpy connected(&socket, &QWebSocket::connected);
    socket.open(url);
    QVERIFY(connected.wait(5000));
    const QString topic = "realtime:clipboard:" + uid;
    const QJsonObject payload{{"config", QJsonObject{{"private", true}}},
                              {"access_token", session.value("access_token")}};
    // Version 2 frames are arrays: the join ref is at 0, the event at 3 and the payload at 4,
    // which explains the indexes in the checks below.
    socket.sendTextMessage(
        QJsonDocument(QJsonArray{"1", "1", topic, "phx_join", payload}).toJson(QJsonDocument::Compact));
    auto next = [&frames] {
        // Six seconds leave room for the two-second token to run out. The test sends nothing in
        // the meantime, so the server has to notice the expiry by itself.
        if (frames.isEmpty() && !frames.wait(6000)) return QJsonArray();
        return QJsonDocument::fromJson(frames.takeFirst().at(0).toString().toUtf8()).array();
    };
    QJsonArray frame = next();
    QCOMPARE(frame.at(3).toString(), QString("phx_reply"));
    QCOMPARE(frame.at(4).toObject().value("status").toString(), QString("ok"));
    // An expired token ends the channel in two frames, first the reason as a system error and then
    // phx_close. The socket itself stays open, and the join below goes out on it again.
    frame = next();
    QCOMPARE(frame.at(3).toString(), QString("system"));
    QCOMPARE(frame.at(4).toObject().value("status").toString(), QString("error"));
    QVERIFY(frame.at(4).toObject().value("message").toString().contains("Token has expired"));
    frame = next();
    QCOMPARE(frame.at(3).toString(), QString("phx_close"));
    QCOMPARE(frame.at(0).toString(), QString("1"));

    // Joining again with the expired token is refused.
    socket.sendTextMessage(
        QJsonDocument(QJsonArray{"2", "2", topic, "phx_join", payload}).toJson(QJsonDocument::Compact));
    frame = next();
    QCOMPARE(frame.at(4).toObject().value("status").toString(), QString("error"));
    QVERIFY(frame.at(4)
                .toObject()
                .value("response")
                .toObject()
                .value("reason")
                .toString()
                .startsWith("InvalidJWTToken: Token has expired"));
}

void TestServerProcess::testHooks()
{
    ServerClient http(m_server);
    const QJsonObject session = http.signIn("hooks@trov.test");
    const QString token = session.value("access_token").toString();
    // Shows first that the token works, so the refusals further down can be put down to the hook.
    QCOMPARE(http.send("GET", "/auth/v1/user", {}, http.as(token)).status, 200);

    // A fault answers the next two requests for this path with the given status and body, then it
    // is used up: 503, 503, 200.
    const QByteArray fault = R"({"path":"/rest/v1/devices","count":2,"status":503,"body":{"message":"down"}})";
    QCOMPARE(http.send("POST", "/_test/fault", fault).status, 200);
    QCOMPARE(http.send("GET", "/rest/v1/devices", {}, http.as(token)).status, 503);
    QCOMPARE(http.send("GET", "/rest/v1/devices", {}, http.as(token)).status, 503);
    QCOMPARE(http.send("GET", "/rest/v1/devices", {}, http.as(token)).status, 200);

    // Without a status the fault delays the request and then lets it through, so the answer is a
    // normal 200 that takes at least 400 ms. The clock starts after the hook's own request.
    QCOMPARE(http.send("POST", "/_test/fault", R"({"path":"/rest/v1/devices","count":1,"delay_ms":400})").status, 200);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(http.send("GET", "/rest/v1/devices", {}, http.as(token)).status, 200);
    QVERIFY(clock.elapsed() >= 400);

    // The same expired token gives 401 from the rows service and 403 from the auth service, so a
    // client has to handle both. The refresh token is not touched by the hook, and the access
    // token it brings works again.
    QCOMPARE(http.send("POST", "/_test/expire-tokens", "{}").status, 200);
    const ServerAnswer expired = http.send("GET", "/rest/v1/devices", {}, http.as(token));
    QCOMPARE(expired.status, 401);
    QCOMPARE(expired.json().value("code").toString(), QString("PGRST303"));
    QCOMPARE(http.send("GET", "/auth/v1/user", {}, http.as(token)).status, 403);
    const QByteArray refreshBody =
        QJsonDocument(QJsonObject{{"refresh_token", session.value("refresh_token")}}).toJson();
    const ServerAnswer refreshed = http.send("POST", "/auth/v1/token?grant_type=refresh_token", refreshBody, http.as());
    QCOMPARE(refreshed.status, 200);
    QCOMPARE(
        http.send("GET", "/rest/v1/devices", {}, http.as(refreshed.json().value("access_token").toString())).status,
        200);

    QUrl url(m_server.url().replace("http://", "ws://") + "/realtime/v1/websocket");
    // No vsn is given here, and the socket still has to open.
    url.setQuery("apikey=" + m_server.anonKey());
    QWebSocket socket;
    QSignalSpy connected(&socket, &QWebSocket::connected);
    QSignalSpy disconnected(&socket, &QWebSocket::disconnected);
    socket.open(url);
    QVERIFY(connected.wait(5000));
    QCOMPARE(http.send("POST", "/_test/drop-websockets", "{}").status, 200);
    // The drop shows up when the event loop handles the close, so the count is polled rather than
    // read once.
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, 5000);

    // With a count of 1, the fault takes the first upgrade and is gone for the second, so the
    // order of the two sockets below matters.
    QCOMPARE(http.send("POST", "/_test/fault", R"({"path":"/realtime/v1/websocket","count":1,"status":503})").status,
             200);
    QWebSocket refused;
    QSignalSpy refusedError(&refused, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error));
    refused.open(url);
    QVERIFY(refusedError.wait(5000));
    QWebSocket accepted;
    QSignalSpy acceptedConnected(&accepted, &QWebSocket::connected);
    accepted.open(url);
    QVERIFY(acceptedConnected.wait(5000));
}

void TestServerProcess::hooksNeedTheSwitch()
{
    TrovServerFixture plain;
    QVERIFY(plain.start());
    ServerClient http(plain);
    // Without the option the hook's path is simply unknown, hence 404 and not a refusal for lack
    // of rights.
    QCOMPARE(http.send("POST", "/_test/expire-tokens", "{}").status, 404);
}

// Sends many inserts at once, kills the server in the middle and checks that each row it had
// answered with 201 is there after the restart. The kill has to fall between the first and the
// last answer for this to say anything.
void TestServerProcess::acknowledgedRowsSurviveKill()
{
    TrovServerFixture crashing;
    QVERIFY(crashing.start());
    ServerClient http(crashing);
    const QJsonObject session = http.signIn("durable@trov.test");
    const QString uid = session.value("user").toObject().value("id").toString();
    const auto headers = http.as(session.value("access_token").toString());

    QSet<QString> acknowledged;
    int finished = 0;
    const int total = 3000;
    for (int i = 0; i < total; ++i) {
        // The id is made by the client, so an answered insert can be matched with a stored row
        // without reading the answer's body.
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QByteArray row = QJsonDocument(QJsonObject{{"id", id},
                                                         {"user_id", uid},
                                                         {"content", "ENC2:x"},
                                                         {"content_type", "text/plain"},
                                                         {"device_source", "d"}})
                                   .toJson();
        QNetworkReply* reply = http.start("POST", "/rest/v1/clipboard", row, headers);
        connect(reply, &QNetworkReply::finished, this, [reply, id, &acknowledged, &finished] {
            // Only a 201 counts as acknowledged; requests cut off by the kill finish too, with an
            // error, and raise just the second counter.
            if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 201) acknowledged.insert(id);
            ++finished;
            reply->deleteLater();
        });
    }
    // Kills once 200 answers are in. With 3000 requests started, plenty of them are then expected
    // to be still under way.
    QTRY_VERIFY_WITH_TIMEOUT(acknowledged.size() >= 200, 20000);
    crashing.kill();
    // Waits until every reply is done, failed ones included. The callbacks write to variables of
    // this function, and the set must not grow any more when it is compared.
    QTRY_COMPARE_WITH_TIMEOUT(finished, total, 20000);
    QVERIFY2(acknowledged.size() < total, "every insert finished before the kill; the test proved nothing");

    QVERIFY(crashing.restart());
    ServerClient after(crashing);
    // Reads with the service key, which is not bound to the rows of one user, and needs no session
    // from before the crash.
    const ServerAnswer stored = after.send(
        "GET", "/rest/v1/clipboard?select=id&user_id=eq." + uid, {},
        {{"apikey", crashing.anonKey().toUtf8()}, {"Authorization", "Bearer " + crashing.serviceKey().toUtf8()}});
    QCOMPARE(stored.status, 200);
    QSet<QString> ids;
    for (const QJsonValue& row : QJsonDocument::fromJson(stored.body).array())
        ids.insert(row.toObject().value("id").toString());
    // Compares in one direction only. More rows may be stored than were acknowledged, since an
    // insert can be committed and its answer lost in the kill.
    const QSet<QString> lost = acknowledged - ids;
    QVERIFY2(lost.isEmpty(), qPrintable(QString("%1 acknowledged rows lost").arg(lost.size())));
    qInfo("acknowledged %lld of %d before the kill; %lld rows stored", qint64(acknowledged.size()), total,
          qint64(ids.size()));
}

void TestServerProcess::googleStandInOnlyWithTestHooks_data()
{
    QTest::addColumn<QString>("query");
    QTest::newRow("implicit") << QString(
        "provider=google&login_hint=victim@trov.test&redirect_to=quorrel://auth-callback");
    // The challenge has 43 characters, the length of a SHA-256 hash in base64url, so its form
    // gives no reason for the refusal.
    QTest::newRow("pkce") << QString("provider=google&login_hint=victim@trov.test&code_challenge=" + QString(43, 'a')
                                     + "&code_challenge_method=s256&redirect_to=quorrel://auth-callback");
}

void TestServerProcess::googleStandInOnlyWithTestHooks()
{
    QFETCH(QString, query);
    TrovServerFixture plain;
    QVERIFY(plain.start());
    ServerClient http(plain);
    // The account has to exist beforehand, so that the login_hint names a real user whose session
    // could be handed out.
    const QString victim = http.signIn("victim@trov.test").value("user").toObject().value("id").toString();
    QVERIFY(!victim.isEmpty());
    // No API key: the consent step is opened by a browser.
    const ServerAnswer answer = http.send("GET", "/auth/v1/authorize?" + query);
    QCOMPARE(answer.status, 400);
    QCOMPARE(answer.json().value("error_code").toString(), QString("validation_failed"));
    QVERIFY(answer.json().value("msg").toString().contains("provider is not enabled"));
    // A redirect would carry the outcome to the target, so it has to be missing as well and not
    // just the status be right.
    QVERIFY(answer.header("location").isEmpty());
}

// Shows three limits in turn, on a server of its own: wrong guesses per code, tries per address
// and tries per client. The counts build on each other, so another call to verify in between would
// change the numbers expected later.
void TestServerProcess::signInCodesCannotBeGuessed()
{
    TrovServerFixture server;
    QVERIFY(server.start());
    ServerClient http(server);
    const QString email = "guessed@trov.test";
    auto verify = [&](const QString& address, const QString& code) {
        return http.send("POST", "/auth/v1/verify",
                         QJsonDocument(QJsonObject{{"email", address}, {"token", code}, {"type", "email"}}).toJson(),
                         http.as());
    };
    const QByteArray otpBody = QJsonDocument(QJsonObject{{"email", email}}).toJson();
    QCOMPARE(http.send("POST", "/auth/v1/otp", otpBody, http.as()).status, 200);
    const QString code = server.lastOtp(email);
    // At most one mail per address a minute.
    const ServerAnswer again = http.send("POST", "/auth/v1/otp", otpBody, http.as());
    QCOMPARE(again.status, 429);
    QCOMPARE(again.json().value("error_code").toString(), QString("over_email_send_rate_limit"));
    // The refused request must not replace the code either, otherwise the one in the first mail
    // would stop working.
    QCOMPARE(server.lastOtp(email), code);

    // A few wrong guesses end the code: the right one comes too late.
    const QString wrong = code == "000000" ? "111111" : "000000";
    // Five wrong guesses, each refused with 403. The right code comes sixth and gets the same 403,
    // with otp_expired as the reason.
    for (int i = 0; i < 5; ++i) QCOMPARE(verify(email, wrong).status, 403);
    const ServerAnswer late = verify(email, code);
    QCOMPARE(late.status, 403);
    QCOMPARE(late.json().value("error_code").toString(), QString("otp_expired"));

    // Per address: ten tries, then 429 until the bucket refills.
    int tries = 6;
    ServerAnswer limited;
    while (tries < 20 && (limited = verify(email, wrong)).status == 403) ++tries;
    // Six tries were made above, so counting starts at 6. Four more get 403, which makes ten, and
    // the next one gets 429. The bound of 20 ends the loop if the limit never comes.
    QCOMPARE(limited.status, 429);
    QCOMPARE(limited.json().value("error_code").toString(), QString("over_request_rate_limit"));
    QCOMPARE(tries, 10);

    // Per client: codes for many addresses from one client run out as well.
    int spread = 0;
    ServerAnswer blocked;
    // A new address for each guess keeps the limit per address out of play, so a 429 here can only
    // come from the count for the client.
    while (spread < 80 && (blocked = verify(QString("spread%1@trov.test").arg(spread), "123456")).status == 403)
        ++spread;
    QCOMPARE(blocked.status, 429);
    QCOMPARE(blocked.json().value("error_code").toString(), QString("over_request_rate_limit"));
    // The limit must not be too tight either: at least 40 guesses have to pass before the client
    // is stopped, on top of the ones made above.
    QVERIFY2(spread >= 40, qPrintable(QString::number(spread)));
}

void TestServerProcess::redirectTargets_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("header injection") << QString("quorrel://auth-callback\r\nSet-Cookie: sb=1\r\n\r\n<html>") << false;
    // The slot encodes the target once more, so "%0D" is sent as "%250D" and reaches the server's
    // check as the text "%0D". This tries whether a second decoding would turn it into a line
    // break.
    QTest::newRow("encoded header injection") << QString("quorrel://auth-callback%0D%0ASet-Cookie:%20sb=1") << false;
    QTest::newRow("loopback elsewhere") << QString("http://127.0.0.1:9/cb") << false;
    QTest::newRow("foreign site") << QString("https://evil.test/cb") << false;
    // The allowed name stands before the "@", where it is user info; the host is what follows. A
    // comparison of the text's beginning could be misled by it.
    QTest::newRow("user info") << QString("https://app.example@evil.test/cb") << false;
    QTest::newRow("program callback") << QString("quorrel://auth-callback") << true;
    QTest::newRow("allowed by option") << QString("https://app.example/signed-in") << true;
}

void TestServerProcess::redirectTargets()
{
    QFETCH(QString, target);
    QFETCH(bool, allowed);
    TrovServerFixture server;
    QVERIFY(server.start({"--redirect-allow", "https://app.example/**"}));
    // Both kinds of token are invalid, so the server has to report a failure, and it does so with
    // a redirect. That makes the target count even without a valid sign-in.
    for (const char* path : {"/auth/v1/verify?type=signup&token=pkce_00&redirect_to=",
                             "/auth/v1/verify?type=signup&token=00&redirect_to="}) {
        const QByteArray query = QUrl::toPercentEncoding(target);
        const RawAnswer answer = rawExchange(server.url(), headOf("GET", path + QString::fromLatin1(query), {}));
        QCOMPARE(answer.status, 303);
        // The head is searched as raw text: a line break carried over from the target would show
        // up as a header line of its own.
        QVERIFY2(!answer.head.toLower().contains("set-cookie"), answer.head.constData());
        QCOMPARE(answer.body, QByteArray());
        QByteArray location;
        for (const QByteArray& line : answer.head.split('\n')) {
            if (line.toLower().startsWith("location: ")) location = line.mid(10).trimmed();
        }
        const QUrl sent(QString::fromUtf8(location));
        QVERIFY2(sent.isValid(), location.constData());
        // The server may add the outcome as a query or fragment, so both are removed before
        // comparing. A target that is not allowed is replaced by the server's own address, not
        // answered with an error.
        if (allowed)
            QCOMPARE(sent.adjusted(QUrl::RemoveFragment | QUrl::RemoveQuery).toString(), target);
        else
            QCOMPARE(sent.adjusted(QUrl::RemoveFragment | QUrl::RemoveQuery | QUrl::StripTrailingSlash).toString(),
                     server.url());
    }
}

// Each row announces a body that is not sent. The key is checked before the size, so a request
// without one gets 401 even at 1 GiB, and the limit depends on the path: 100 KiB is already too
// much for the auth service.
void TestServerProcess::bodiesRefusedOnTheirHead_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("withKey");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<int>("status");
    const qint64 gib = 1LL << 30;
    QTest::newRow("no key, 1 GiB") << "/rest/v1/clipboard" << false << gib << 401;
    QTest::newRow("rows, 1 GiB") << "/rest/v1/clipboard" << true << gib << 413;
    QTest::newRow("auth, 100 KiB") << "/auth/v1/otp" << true << qint64(100 * 1024) << 413;
    // 28311588 bytes in all. It is the one row whose answer has the storage service's shape, which
    // the slot checks separately.
    QTest::newRow("upload past the limit")
        << "/storage/v1/object/clipboard-files/x/y.trov" << true << qint64(26214436 + 2 * 1024 * 1024) << 413;
    QTest::newRow("diagnostics, no token") << "/api/diag" << false << gib << 401;
    QTest::newRow("unknown path, 1 GiB") << "/elsewhere" << true << gib << 413;
}

void TestServerProcess::bodiesRefusedOnTheirHead()
{
    QFETCH(QString, path);
    QFETCH(bool, withKey);
    QFETCH(qint64, length);
    QFETCH(int, status);
    QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"},
                                                 {"Content-Length", QByteArray::number(length)}};
    if (withKey)
        headers +=
            {{"apikey", m_server.anonKey().toUtf8()}, {"Authorization", "Bearer " + m_server.anonKey().toUtf8()}};
    // Only the head is sent: the answer must come without the body.
    const RawAnswer answer = rawExchange(m_server.url(), headOf("POST", path, headers), AfterAnswer::awaitClose);
    QCOMPARE(answer.status, status);
    // The connection has to close after the refusal: the announced body would otherwise be read as
    // the start of the next request.
    QVERIFY(answer.closed);
    // The storage service repeats the status in the body, as a string and not as a number.
    if (path.startsWith("/storage/")) QCOMPARE(answer.json().value("statusCode").toString(), QString("413"));

    // A chunked body is counted as it arrives.
    if (status == 413 && path == "/auth/v1/otp") {
        QByteArray chunked =
            headOf("POST", path, {{"apikey", m_server.anonKey().toUtf8()}, {"Transfer-Encoding", "chunked"}});
        // The size 400 is hexadecimal for 1024, so 80 chunks make 80 KiB. The closing chunk is
        // left out: the refusal has to come while the body is still running.
        for (int i = 0; i < 80; ++i) chunked += "400\r\n" + QByteArray(1024, ' ') + "\r\n";
        const RawAnswer streamed = rawExchange(m_server.url(), chunked, AfterAnswer::awaitClose);
        QCOMPARE(streamed.status, 413);
        QVERIFY(streamed.closed);
    }
}

// Fills one client address with requests whose head never ends, and checks three things in turn:
// the excess is closed at once, another address is still served, and the held connections are
// ended after a time.
void TestServerProcess::halfOpenConnectionsDoNotStarveOthers()
{
    TrovServerFixture server;
    QVERIFY(server.start());
    const QUrl base(server.url());
    // An attacker on another loopback address opens more half-finished requests than it may hold.
    QList<QTcpSocket*> attackers;
    const int attempts = 80;
    for (int i = 0; i < attempts; ++i) {
        auto* socket = new QTcpSocket(this);
        QVERIFY(socket->bind(QHostAddress("127.0.0.2")));
        socket->connectToHost(base.host(), quint16(base.port()));
        QVERIFY(socket->waitForConnected(3000));
        // The head stops in the middle of a header value, so the server can neither answer it nor
        // call it wrong and has to wait.
        socket->write("GET /rest/v1/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
        attackers.append(socket);
    }
    auto closedCount = [&] {
        int closed = 0;
        for (QTcpSocket* socket : attackers) {
            // Gives the socket a chance to notice a close without waiting for one; its state would
            // otherwise be out of date.
            socket->waitForReadyRead(0);
            if (socket->state() != QAbstractSocket::ConnectedState) ++closed;
        }
        return closed;
    };
    // The connections past the bound are refused at once...
    QTRY_COMPARE_WITH_TIMEOUT(closedCount(), attempts - 64, 5000);
    // ...everyone else is served meanwhile...
    ServerClient http(server);
    // 401 is the normal answer here, since the anon key alone gives no rows. What counts is that
    // an answer comes while the other address holds its connections.
    QCOMPARE(http.send("GET", "/rest/v1/devices", {}, http.as()).status, 401);
    // ...and the held ones are dropped once their head is late.
    QElapsedTimer clock;
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(closedCount(), attempts, 15000);
    // Makes sure that the drop is a matter of time: without this, a server that cut off slow
    // clients at once would pass as well.
    QVERIFY2(clock.elapsed() > 3000, "held connections were dropped before their time");
    int timedOut = 0;
    for (QTcpSocket* socket : attackers) {
        // A held connection is told why with a 408, which the ones closed at the start do not get.
        // 64 were held, and the check below asks for 60, so a few lost answers do not fail the
        // test.
        if (socket->readAll().startsWith("HTTP/1.1 408")) ++timedOut;
        delete socket;
    }
    QVERIFY(timedOut >= 60);
}

// The token stays within its lifetime throughout, so the refusals after the deletion have to come
// from a check of the account and not of the signature or the expiry.
void TestServerProcess::deletedAccountTokensRefusedEverywhere()
{
    ServerClient http(m_server);
    const QJsonObject session = http.signIn("deleted@trov.test");
    const QString uid = session.value("user").toObject().value("id").toString();
    const QString token = session.value("access_token").toString();
    QWebSocket socket;
    QSignalSpy frames(&socket, &QWebSocket::textMessageReceived);
    QSignalSpy connected(&socket, &QWebSocket::connected);
    socket.open(socketUrl(m_server, "1.0.0"));
    QVERIFY(connected.wait(5000));
    const QString topic = "realtime:clipboard:" + uid;
    auto join = [&](const QString& ref) {
        socket.sendTextMessage(QJsonDocument(QJsonObject{{"topic", topic},
                                                         {"event", "phx_join"},
                                                         {"ref", ref},
                                                         {"join_ref", ref},
                                                         {"payload",
                                                          QJsonObject{{"config", QJsonObject{{"private", true}}},
                                                                      {"access_token", token}}}})
                                   .toJson(QJsonDocument::Compact));
    };
    join("1");
    // The channel is open before the account goes, so the test covers connections that exist
    // already as well as new requests.
    QCOMPARE(nextFrame(frames).value("payload").toObject().value("status").toString(), QString("ok"));

    QList<QPair<QByteArray, QByteArray>> headers = http.as(token);
    headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    QCOMPARE(http.send("POST", "/api/delete-account", R"({"confirm":"DELETE"})", headers).status, 200);

    // The channel ends at once...
    QJsonObject frame = nextFrame(frames);
    // The join asked for no row changes, so the system frame here is the notice of the end and not
    // a subscription message.
    QCOMPARE(frame.value("event").toString(), QString("system"));
    QCOMPARE(nextFrame(frames).value("event").toString(), QString("phx_close"));
    // ...and the token opens nothing any more.
    join("2");
    QCOMPARE(nextFrame(frames).value("payload").toObject().value("status").toString(), QString("error"));
    const ServerAnswer upload =
        http.send("POST", "/storage/v1/object/clipboard-files/" + uid + "/late.trov", "TROVENC2late", http.as(token));
    // The services report the same fact differently: storage sends HTTP 400 with 403 in the body,
    // rows and diagnostics send 401, auth sends 403.
    QCOMPARE(upload.status, 400);
    QCOMPARE(upload.json().value("statusCode").toString(), QString("403"));
    QCOMPARE(http.send("GET", "/rest/v1/clipboard", {}, http.as(token)).status, 401);
    QCOMPARE(http.send("GET", "/auth/v1/user", {}, http.as(token)).status, 403);
    QCOMPARE(http.send("POST", "/api/diag", "{}", http.as(token)).status, 401);
}

// "%1" is replaced by the user's id, in both places where it occurs twice. The folder is the
// user's own, so the refusal has to come from the form of the name or the field and not from the
// rights.
void TestServerProcess::storageNamesAndFields_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("statusCode");
    QTest::newRow("dot-dot segment") << "%1/../%1/x.trov" << QByteArray() << QByteArray() << "400";
    QTest::newRow("dot segment") << "%1/./x.trov" << QByteArray() << QByteArray() << "400";
    QTest::newRow("empty segment") << "%1//x.trov" << QByteArray() << QByteArray() << "400";
    // The value holds a real line break. If it were stored and sent back as a header on download,
    // the part behind it would become a header line of its own.
    QTest::newRow("cacheControl with CR/LF")
        << "%1/cache.trov" << QByteArray("cacheControl") << QByteArray("3600\r\nSet-Cookie: sb=1") << "400";
    QTest::newRow("contentType with CR/LF")
        << "%1/type.trov" << QByteArray("contentType") << QByteArray("text/plain\r\nSet-Cookie: sb=1") << "415";
}

void TestServerProcess::storageNamesAndFields()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, field);
    QFETCH(QByteArray, value);
    QFETCH(QString, statusCode);
    ServerClient http(m_server);
    const QJsonObject session =
        http.signIn(QString("names-%1@trov.test").arg(QTest::currentDataTag()).remove(' ').remove('/'));
    const QString uid = session.value("user").toObject().value("id").toString();
    const QString path = "/storage/v1/object/clipboard-files/" + name.arg(uid);
    auto headers = http.as(session.value("access_token").toString());
    QByteArray body = "TROVENC2body";
    if (!field.isEmpty()) {
        // Without a field the body is sent as the plain file; with one it becomes a form whose
        // first part is the field and whose second is the file, with an empty name.
        body = "--b\r\nContent-Disposition: form-data; name=\"" + field + "\"\r\n\r\n" + value
            + "\r\n--b\r\nContent-Disposition: form-data; name=\"\"; filename=\"x\"\r\nContent-Type: "
              "application/octet-stream\r\n\r\nTROVENC2body\r\n--b--\r\n";
        headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("multipart/form-data; boundary=b")));
    }
    // Sent as raw bytes, since a URL class may resolve "." and ".." before the request leaves, and
    // the server would not see the name under test.
    const RawAnswer answer = rawExchange(
        m_server.url(),
        headOf("POST", path,
               headers + QList<QPair<QByteArray, QByteArray>>{{"Content-Length", QByteArray::number(body.size())}})
            + body);
    QCOMPARE(answer.status, 400);
    QCOMPARE(answer.json().value("statusCode").toString(), statusCode);
    // Asks for the same name afterwards, to show that the refused upload left nothing behind that
    // could be fetched.
    const ServerAnswer download = http.send("GET", path, {}, http.as(session.value("access_token").toString()));
    QVERIFY(download.header("set-cookie").isEmpty());
    QVERIFY(download.status == 400);
}

void TestServerProcess::signInCodesNeverLogged()
{
    QTemporaryDir data;
    QProcess server;
    // Starts the program directly rather than through the fixture, because the test needs its
    // error output. Port 0 lets the system choose, and the start line on standard output tells
    // which port and key to use.
    server.start(TrovServerFixture::binaryPath(), {"--data", data.path(), "--port", "0"});
    QVERIFY(server.waitForReadyRead(10000));
    const QJsonObject info = QJsonDocument::fromJson(server.readLine()).object();
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(info.value("url").toString() + "/auth/v1/otp"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("apikey", info.value("anon_key").toString().toUtf8());
    std::unique_ptr<QNetworkReply> reply(network.post(request, R"({"email":"logged@trov.test"})"));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    QVERIFY(finished.wait(10000));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    // The log is read after the process has ended, so lines written late are in it too.
    server.terminate();
    QVERIFY(server.waitForFinished(5000));
    const QByteArray log = server.readAllStandardError();
    QFile outbox(data.path() + "/outbox.jsonl");
    QVERIFY(outbox.open(QIODevice::ReadOnly));
    const QJsonObject mail = QJsonDocument::fromJson(outbox.readLine()).object();
    // Shows that sending the mail was logged at all. Without this line an empty log would pass the
    // checks below.
    QVERIFY(log.contains("mail"));
    // The values come from the outbox entry of this very mail, so the log is searched for the real
    // code, address and link.
    for (const char* key : {"otp", "email", "link"}) QVERIFY2(!log.contains(mail.value(key).toString().toUtf8()), key);
}

// Tries three limits that belong together only by being counted: the size of a row, diagnostic
// batches per account and channels per socket. Each part goes just one step over its limit.
void TestServerProcess::perAccountLimits()
{
    ServerClient http(m_server);
    const QJsonObject session = http.signIn("limits@trov.test");
    const QString uid = session.value("user").toObject().value("id").toString();
    const QString token = session.value("access_token").toString();

    // Row content: 2 MiB at most, refused as a check constraint would refuse it.
    const QByteArray row = QJsonDocument(QJsonObject{{"user_id", uid},
                                                     {"content", QString(2 * 1024 * 1024 + 1, 'x')},
                                                     {"content_type", "text/plain"}})
                               .toJson();
    const ServerAnswer tooLong = http.send("POST", "/rest/v1/clipboard", row, http.as(token));
    QCOMPARE(tooLong.status, 400);
    QCOMPARE(tooLong.json().value("code").toString(), QString("23514"));

    // Diagnostics: 30 batches a minute per account.
    int accepted = 0;
    ServerAnswer busy;
    while (accepted < 40) {
        const QJsonObject batch{{"v", 1},
                                {"batch_id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                {"device", QJsonObject{}},
                                {"events", QJsonArray{QJsonObject{{"name", "x"}}}}};
        // Each batch has a new id, so none can be taken for a repeat of an earlier one. The loop
        // stops at the first answer other than 200 and at 40 if no limit comes.
        busy = http.send("POST", "/api/diag", QJsonDocument(batch).toJson(), http.as(token));
        if (busy.status != 200) break;
        ++accepted;
    }
    QCOMPARE(accepted, 30);
    QCOMPARE(busy.status, 429);
    QCOMPARE(busy.json().value("error").toString(), QString("rate_limited"));
    // A wait of at least one second has to be named; with 0 the client would come straight back.
    QVERIFY(busy.header("retry-after").toInt() >= 1);

    // Channels: 100 per socket.
    QWebSocket socket;
    QSignalSpy frames(&socket, &QWebSocket::textMessageReceived);
    QSignalSpy connected(&socket, &QWebSocket::connected);
    socket.open(socketUrl(m_server, "1.0.0"));
    QVERIFY(connected.wait(5000));
    // The numbers run from 0 to 100, which makes 101 joins. The topics are public and need no
    // token, and no row changes are asked for, so each join gives exactly one frame.
    for (int i = 0; i < 101; ++i) {
        socket.sendTextMessage(QJsonDocument(QJsonObject{{"topic", QString("realtime:room-%1").arg(i)},
                                                         {"event", "phx_join"},
                                                         {"ref", QString::number(i)},
                                                         {"payload", QJsonObject{{"config", QJsonObject{}}}}})
                                   .toJson(QJsonDocument::Compact));
    }
    QTRY_COMPARE_WITH_TIMEOUT(frames.size(), 101, 10000);
    const QJsonObject last = QJsonDocument::fromJson(frames.last().at(0).toString().toUtf8()).object();
    // The last one is refused and the first one still has its "ok": reaching the limit turns away
    // the new channel and leaves the socket open.
    QCOMPARE(last.value("ref").toString(), QString("100"));
    QCOMPARE(last.value("payload").toObject().value("response").toObject().value("reason").toString(),
             QString("ChannelRateLimitReached: Too many channels"));
    const QJsonObject first = QJsonDocument::fromJson(frames.first().at(0).toString().toUtf8()).object();
    QCOMPARE(first.value("payload").toObject().value("status").toString(), QString("ok"));
}

void TestServerProcess::keyFilesRetightenedOnStart()
{
    TrovServerFixture server;
    QVERIFY(server.start());
    for (const char* name : {"jwt-secret", "keys.json"})
        QVERIFY(QFile::setPermissions(server.dataPath() + "/" + name,
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    const QString anonKey = server.anonKey();
    // The files were made readable for group and others above. The restart has to tighten them
    // again and keep the key, so a server that simply wrote new files would fail the next check.
    QVERIFY(server.restart());
    QCOMPARE(server.anonKey(), anonKey);
    for (const char* name : {"jwt-secret", "keys.json"})
        QCOMPARE(QFileInfo(server.dataPath() + "/" + name).permissions() & (QFile::ReadGroup | QFile::ReadOther),
                 QFile::Permissions());
}

// Compares what the settings announce with what the sign-in path does, on a server without the
// hooks and on the shared one with them. The two answers have to agree, or a client would offer a
// button that fails.
void TestServerProcess::settingsOfferGoogleOnlyWhereItIsTaken()
{
    TrovServerFixture plain;
    QVERIFY(plain.start());
    for (TrovServerFixture* server : {&plain, &m_server}) {
        ServerClient http(*server);
        // The settings need the API key although they concern no user, so the same request is made
        // without and with it.
        QCOMPARE(http.send("GET", "/auth/v1/settings").status, 401);
        const ServerAnswer answer = http.send("GET", "/auth/v1/settings", {}, http.as());
        QCOMPARE(answer.status, 200);
        const QJsonObject external = answer.json().value("external").toObject();
        QCOMPARE(external.value("email").toBool(), true);
        // Google is offered exactly where /authorize takes it: with the test hooks' consent stand-in.
        const bool hooks = server == &m_server;
        QCOMPARE(external.value("google").toBool(), hooks);
        const QString query = "provider=google&redirect_to=quorrel://auth-callback&code_challenge=" + QString(43, 'a')
            + "&code_challenge_method=s256";
        // The request has no key, as a browser follows it as a plain link: 302 leads on to the
        // consent step, 400 says that the provider is not enabled.
        QCOMPARE(http.send("GET", "/auth/v1/authorize?" + query).status, hooks ? 302 : 400);
    }
}

// The allowed rows come first and follow the requests of the rows, auth, storage and realtime
// services; the others each break one thing. An empty value means that the header is not sent.
void TestServerProcess::corsPreflight_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("asked");
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<bool>("allowed");
    const QString rows = "/rest/v1/clipboard";
    // The server's own address counts as allowed without being named in an option. The shared
    // server is already running here, as initTestCase comes before the data slots.
    const QByteArray own = m_server.url().toUtf8();
    QTest::newRow("rows read") << rows << pageOrigin << QByteArray("GET")
                               << QByteArray("apikey, authorization, x-client-info, accept-profile") << QByteArray()
                               << true;
    QTest::newRow("rows insert") << rows << pageOrigin << QByteArray("POST")
                                 << QByteArray("apikey,authorization,content-type,prefer,content-profile,x-client-info")
                                 << QByteArray() << true;
    QTest::newRow("rows update, retried") << "/rest/v1/devices" << pageOrigin << QByteArray("PATCH")
                                          << QByteArray("Apikey, Authorization, Content-Type, Prefer, X-Retry-Count")
                                          << QByteArray() << true;
    QTest::newRow("sign-in code") << "/auth/v1/otp" << pageOrigin << QByteArray("POST")
                                  << QByteArray("apikey, authorization, content-type, x-client-info, "
                                                "x-supabase-api-version")
                                  << QByteArray() << true;
    QTest::newRow("settings") << "/auth/v1/settings" << staticOrigin << QByteArray("GET") << QByteArray("apikey")
                              << QByteArray() << true;
    QTest::newRow("upload") << "/storage/v1/object/clipboard-files/u/x.trov" << pageOrigin << QByteArray("POST")
                            << QByteArray("apikey, authorization, content-type, x-upsert, cache-control")
                            << QByteArray() << true;
    QTest::newRow("broadcast over HTTP") << "/realtime/v1/api/broadcast" << pageOrigin << QByteArray("POST")
                                         << QByteArray("apikey, authorization, content-type") << QByteArray() << true;
    QTest::newRow("own origin") << rows << own << QByteArray("GET") << QByteArray("apikey") << QByteArray() << true;
    QTest::newRow("other origin") << rows << QByteArray("https://evil.example") << QByteArray("GET")
                                  << QByteArray("apikey") << QByteArray() << false;
    // Without a port the origin means 443, and 8443 is the one allowed. Scheme, host and port all
    // have to match, as the next row shows for the scheme.
    QTest::newRow("same host, other port") << rows << QByteArray("https://page.example") << QByteArray("GET")
                                           << QByteArray("apikey") << QByteArray() << false;
    QTest::newRow("other scheme") << rows << QByteArray("http://page.example:8443") << QByteArray("GET")
                                  << QByteArray("apikey") << QByteArray() << false;
    // The two rows that extend the allowed name, at its end here and at its front below, would get
    // through a comparison by prefix or suffix.
    QTest::newRow("allowed name as a prefix") << rows << QByteArray("https://page.example:8443.evil.example")
                                              << QByteArray("GET") << QByteArray("apikey") << QByteArray() << false;
    QTest::newRow("allowed name as a suffix") << rows << QByteArray("https://evil.page.example:8443")
                                              << QByteArray("GET") << QByteArray("apikey") << QByteArray() << false;
    QTest::newRow("null") << rows << QByteArray("null") << QByteArray("GET") << QByteArray("apikey") << QByteArray()
                          << false;
    // Browsers send the origin in lower case, so the header is compared exactly, while the option
    // given at the start may be spelled in capitals.
    QTest::newRow("origin in upper case") << rows << QByteArray("HTTPS://PAGE.EXAMPLE:8443") << QByteArray("GET")
                                          << QByteArray("apikey") << QByteArray() << false;
    QTest::newRow("two origins in one") << rows << pageOrigin + " https://evil.example" << QByteArray("GET")
                                        << QByteArray("apikey") << QByteArray() << false;
    // The second header goes in through the extra column. One allowed origin among two is not
    // enough, since it would be unclear which of them the answer is for.
    QTest::newRow("two Origin headers") << rows << pageOrigin << QByteArray("GET") << QByteArray("apikey")
                                        << QByteArray("Origin: https://evil.example\r\n") << false;
    QTest::newRow("header off the list") << rows << pageOrigin << QByteArray("POST")
                                         << QByteArray("apikey, x-evil") << QByteArray() << false;
    QTest::newRow("cookie asked") << rows << pageOrigin << QByteArray("GET") << QByteArray("cookie") << QByteArray()
                                  << false;
    QTest::newRow("method off the list") << rows << pageOrigin << QByteArray("TRACE") << QByteArray()
                                         << QByteArray() << false;
    // HTTP methods are case-sensitive, so "patch" is another method than PATCH and is not on the
    // list.
    QTest::newRow("method in lower case") << rows << pageOrigin << QByteArray("patch") << QByteArray()
                                          << QByteArray() << false;
    QTest::newRow("no method") << rows << pageOrigin << QByteArray() << QByteArray() << QByteArray() << false;
    QTest::newRow("no origin") << rows << QByteArray() << QByteArray("GET") << QByteArray("apikey") << QByteArray()
                               << false;
    // From here on the paths are at fault: the origin is an allowed one, but these parts of the
    // server are not meant for pages of other sites.
    QTest::newRow("web service") << "/api/diag" << pageOrigin << QByteArray("POST")
                                 << QByteArray("authorization, content-type") << QByteArray() << false;
    QTest::newRow("test hooks") << "/_test/fault" << pageOrigin << QByteArray("POST")
                                << QByteArray("content-type") << QByteArray() << false;
    QTest::newRow("the page") << "/app/" << pageOrigin << QByteArray("GET") << QByteArray() << QByteArray() << false;
}

void TestServerProcess::corsPreflight()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, origin);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, asked);
    QFETCH(QByteArray, extra);
    QFETCH(bool, allowed);
    QList<QPair<QByteArray, QByteArray>> headers;
    if (!origin.isEmpty()) headers.append({"Origin", origin});
    if (!method.isEmpty()) headers.append({"Access-Control-Request-Method", method});
    if (!asked.isEmpty()) headers.append({"Access-Control-Request-Headers", asked});
    QByteArray request = headOf("OPTIONS", path, headers);
    // The request ends in a blank line of two bytes, so inserting in front of them adds to the
    // headers. The extra text has to bring its own line end.
    request.insert(request.size() - 2, extra);
    const RawAnswer answer = rawExchange(m_server.url(), request);
    if (!allowed) {
        // Any error status will do, as the browser goes by the missing headers. The check
        // therefore covers every header that starts with access-control-, not just the origin.
        QVERIFY2(answer.status >= 400, answer.head.constData());
        QCOMPARE(corsHeaders(answer), QByteArray());
        return;
    }
    QCOMPARE(answer.status, 204);
    // Comparing the whole list demands that the header is there exactly once, with the origin that
    // was sent and not "*".
    QCOMPARE(headerValues(answer, "access-control-allow-origin"), QList<QByteArray>{origin});
    // value(0) gives an empty array when the header is missing, so the search below fails in an
    // orderly way where an index would stop the program.
    const QList<QByteArray> methods = headerValues(answer, "access-control-allow-methods").value(0).split(',');
    QVERIFY(std::any_of(methods.begin(), methods.end(), [&](const QByteArray& m) { return m.trimmed() == method; }));
    const QList<QByteArray> allowedHeaders = headerValues(answer, "access-control-allow-headers").value(0).split(',');
    // Header names are compared in lower case and without blanks: the rows ask with and without
    // spaces after the comma and also in capitals, and the server's list is expected in lower
    // case.
    for (const QByteArray& name : asked.split(',')) {
        QVERIFY2(std::any_of(allowedHeaders.begin(), allowedHeaders.end(),
                             [&](const QByteArray& a) { return a.trimmed() == name.trimmed().toLower(); }),
                 name.constData());
    }
    // The answer is the same fixed list whatever was asked: nothing of the request comes back but the origin.
    QVERIFY(!headerValues(answer, "access-control-allow-headers").value(0).contains("x-evil"));
    // Without this header browsers do not let a page use cookies or other stored logins in such
    // requests; the key and token are sent as ordinary headers instead.
    QVERIFY(headerValues(answer, "access-control-allow-credentials").isEmpty());
    QCOMPARE(headerValues(answer, "access-control-max-age"), QList<QByteArray>{"7200"});
    // The answer differs by origin, so a cache must not give one site's answer to another.
    QVERIFY(headerValues(answer, "vary").value(0).contains("Origin"));
}

// The status is the same whoever asks; the origin decides just whether the page may read the
// answer. Errors are included, because without the headers a page would learn only that the
// request failed.
void TestServerProcess::corsOnAnswers_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("withKey");
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("readable");
    const QByteArray none;
    // Announces 1 GiB that is never sent, so the answer is made from the head alone and has to
    // carry the CORS headers at that early stage as well.
    const QByteArray huge = "Content-Type: application/json\r\nContent-Length: 1073741824\r\n";
    // Rows need a signed-in user: the anon key alone is refused, and the page must be able to read why.
    QTest::newRow("rows") << QByteArray("GET") << "/rest/v1/clipboard?select=id" << true << pageOrigin << none << 401
                          << true;
    QTest::newRow("rows, other origin") << QByteArray("GET") << "/rest/v1/clipboard?select=id" << true
                                        << QByteArray("https://evil.example") << none << 401 << false;
    QTest::newRow("settings") << QByteArray("GET") << "/auth/v1/settings" << true << staticOrigin << none << 200
                              << true;
    QTest::newRow("refused for the key") << QByteArray("GET") << "/rest/v1/clipboard" << false << pageOrigin << none
                                         << 401 << true;
    QTest::newRow("auth error") << QByteArray("GET") << "/auth/v1/user" << true << pageOrigin << none << 401 << true;
    QTest::newRow("too large on its head") << QByteArray("POST") << "/rest/v1/clipboard" << true << pageOrigin << huge
                                           << 413 << true;
    // The last two rows use an allowed origin on paths outside the shared services, and no CORS
    // headers are expected there, whether the status is 401 or 200.
    QTest::newRow("web service") << QByteArray("GET") << "/api/diag" << false << pageOrigin << none << 401 << false;
    QTest::newRow("the page") << QByteArray("GET") << "/app/" << false << pageOrigin << none << 200 << false;
}

void TestServerProcess::corsOnAnswers()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(bool, withKey);
    QFETCH(QByteArray, origin);
    QFETCH(QByteArray, extra);
    QFETCH(int, status);
    QFETCH(bool, readable);
    QList<QPair<QByteArray, QByteArray>> headers{{"Origin", origin}};
    if (withKey) headers.append({"apikey", m_server.anonKey().toUtf8()});
    QByteArray request = headOf(method, path, headers);
    request.insert(request.size() - 2, extra);
    const RawAnswer answer = rawExchange(m_server.url(), request);
    QCOMPARE(answer.status, status);
    if (!readable) {
        // The request is still answered in the normal way. It is the browser that keeps the answer
        // from the page when this header is missing.
        QVERIFY2(headerValues(answer, "access-control-allow-origin").isEmpty(), answer.head.constData());
        return;
    }
    QCOMPARE(headerValues(answer, "access-control-allow-origin"), QList<QByteArray>{origin});
    // A page can read just a few headers of an answer unless they are named here, and the version
    // header is one that it needs to tell the shape of an error.
    QVERIFY(headerValues(answer, "access-control-expose-headers").value(0).contains("X-Supabase-Api-Version"));
    QVERIFY(headerValues(answer, "access-control-allow-credentials").isEmpty());
    // Looks for a header whose whole value is "Origin", which is stricter than the preflight
    // check, where the word may stand among others.
    QVERIFY(headerValues(answer, "vary").contains("Origin"));
}

// The reasons are parts of the message: "null" and "*" have their own explanation, and the other
// bad values share "is not an origin". A path, a query or user info makes an address more than an
// origin.
void TestServerProcess::allowOriginRefusesWhatIsNoOrigin_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<QString>("reason");
    QTest::newRow("null") << QStringList{"--allow-origin", "null"} << QByteArray() << "sandboxed frames";
    QTest::newRow("any") << QStringList{"--allow-origin", "*"} << QByteArray() << "every web site";
    QTest::newRow("with a path") << QStringList{"--allow-origin", "https://app.example/trov/"} << QByteArray()
                                 << "is not an origin";
    QTest::newRow("with a query") << QStringList{"--allow-origin", "https://app.example?x=1"} << QByteArray()
                                  << "is not an origin";
    QTest::newRow("with user info") << QStringList{"--allow-origin", "https://me@app.example"} << QByteArray()
                                    << "is not an origin";
    QTest::newRow("other scheme") << QStringList{"--allow-origin", "file:///home/me/trov"} << QByteArray()
                                  << "is not an origin";
    QTest::newRow("bare host") << QStringList{"--allow-origin", "app.example"} << QByteArray() << "is not an origin";
    // The variable holds a list separated by commas. Its first entry is fine, and the second still
    // has to stop the start: a bad entry is not skipped.
    QTest::newRow("from the environment") << QStringList{} << QByteArray("https://ok.example, null")
                                          << "sandboxed frames";
}

void TestServerProcess::allowOriginRefusesWhatIsNoOrigin()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, environment);
    QFETCH(QString, reason);
    QTemporaryDir data;
    QProcess server;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set for every row, also to an empty value, so that a setting in the environment of whoever
    // runs the tests does not reach the server.
    env.insert("TROV_ALLOW_ORIGINS", QString::fromUtf8(environment));
    server.setProcessEnvironment(env);
    server.start(TrovServerFixture::binaryPath(), QStringList{"--data", data.path(), "--port", "0"} + arguments);
    // A wrong option has to end the program by itself. If the server started instead, it would go
    // on running and this wait would time out.
    QVERIFY(server.waitForFinished(15000));
    QCOMPARE(server.exitCode(), 2);
    const QString said = QString::fromUtf8(server.readAllStandardError());
    // The message names the option, also for the row where the value came from the environment.
    // Exit code 2 and this text are what a start script can go by.
    QVERIFY2(said.startsWith("trov-server: --allow-origin: ") && said.contains(reason), qPrintable(said));
    // The start line goes to standard output, so nothing there means that the server did not
    // report itself as ready before giving up.
    QVERIFY(server.readAllStandardOutput().isEmpty());
}

// No window system is needed, as the tests use just the event loop for sockets, processes and
// timers. The moc output follows because the test class is declared in this source file.
QTEST_GUILESS_MAIN(TestServerProcess)
#include "tst_serverprocess.moc"
