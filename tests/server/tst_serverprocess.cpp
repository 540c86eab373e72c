#include "ServerClient.h"

#include <QJsonArray>
#include <QSet>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>
#include <QtTest>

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
    void realtimeRefusesBadKey();
    void channelClosesWhenTokenExpires();
    void testHooks();
    void hooksNeedTheSwitch();
    void acknowledgedRowsSurviveKill();

private:
    TrovServerFixture m_server;
};

void TestServerProcess::initTestCase()
{
    QVERIFY2(m_server.start({"--test-hooks"}), "trov-server did not start");
}

void TestServerProcess::startLineAndDataFolder()
{
    QVERIFY(m_server.url().startsWith("http://127.0.0.1:"));
    QCOMPARE(m_server.serviceUrl(), m_server.url());
    QVERIFY(m_server.anonKey() != m_server.serviceKey());
    for (const char* name : {"jwt-secret", "keys.json", "trov.sqlite"}) {
        const QFileInfo info(m_server.dataPath() + "/" + name);
        QVERIFY2(info.exists(), name);
        QCOMPARE(info.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther), QFile::Permissions());
    }
    ServerClient http(m_server);
    const QString email = "start@trov.test";
    http.signIn(email);
    const QJsonObject mail = m_server.lastMail(email);
    QCOMPARE(mail.keys(), QStringList({"created_at", "email", "link", "otp", "type"}));
    QCOMPARE(mail.value("type").toString(), QString("signup"));
    QVERIFY(QFileInfo(m_server.dataPath() + "/outbox.jsonl").permissions().testFlag(QFile::ReadOwner));
}

void TestServerProcess::gatewayRejects_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("apikey");
    QTest::addColumn<QString>("message");
    QTest::newRow("rest without key") << "/rest/v1/clipboard" << QByteArray() << "No API key found in request";
    QTest::newRow("auth with wrong key") << "/auth/v1/user" << QByteArray("sb_publishable_nope") << "Invalid API key";
    QTest::newRow("storage with wrong key") << "/storage/v1/object/clipboard-files/x" << QByteArray("a.b.c") << "Invalid API key";
}

void TestServerProcess::gatewayRejects()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, apikey);
    ServerClient http(m_server);
    QList<QPair<QByteArray, QByteArray>> headers;
    if (!apikey.isEmpty())
        headers.append(qMakePair(QByteArray("apikey"), apikey));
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
    if (versioned)
        headers.append(qMakePair(QByteArray("X-Supabase-Api-Version"), QByteArray("2024-01-01")));
    const ServerAnswer answer = http.send("POST", "/auth/v1/token?grant_type=refresh_token", R"({"refresh_token":"zzzzzzzzzzzz"})", headers);
    QCOMPARE(answer.status, 400);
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
    if (spy.isEmpty() && !spy.wait(5000))
        return {};
    return QJsonDocument::fromJson(spy.takeFirst().at(0).toString().toUtf8()).object();
}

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
    auto send = [&](const QJsonObject& message) { socket.sendTextMessage(QJsonDocument(message).toJson(QJsonDocument::Compact)); };

    send({{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", QJsonObject{}}, {"ref", "1"}});
    QJsonObject frame = nextFrame(frames);
    QCOMPARE(frame.value("event").toString(), QString("phx_reply"));
    QCOMPARE(frame.value("ref").toString(), QString("1"));
    QCOMPARE(frame.value("payload").toObject().value("status").toString(), QString("ok"));

    send({{"topic", "realtime:nowhere"}, {"event", "broadcast"}, {"payload", QJsonObject{}}, {"ref", "2"}});
    frame = nextFrame(frames);
    QCOMPARE(frame.value("payload").toObject().value("response").toObject().value("reason").toString(), QString("unmatched topic"));

    const QString topic = "realtime:clipboard:" + uid;
    const QJsonObject change{{"event", "INSERT"}, {"schema", "public"}, {"table", "clipboard"}, {"filter", "user_id=eq." + uid}};
    const QJsonObject config{{"broadcast", QJsonObject{{"ack", true}, {"self", true}}},
                             {"presence", QJsonObject{{"key", ""}, {"enabled", false}}},
                             {"postgres_changes", QJsonArray{change}},
                             {"private", true}};
    send({{"topic", topic}, {"event", "phx_join"}, {"payload", QJsonObject{{"config", config}, {"access_token", token}}}, {"ref", "3"}, {"join_ref", "3"}});
    frame = nextFrame(frames);
    QCOMPARE(frame.value("payload").toObject().value("status").toString(), QString("ok"));
    const QJsonObject echoed = frame.value("payload").toObject().value("response").toObject().value("postgres_changes").toArray().at(0).toObject();
    QCOMPARE(echoed.value("filter").toString(), change.value("filter").toString());
    QVERIFY(echoed.value("id").isDouble());
    frame = nextFrame(frames);
    QCOMPARE(frame.value("event").toString(), QString("system"));
    QCOMPARE(frame.value("payload").toObject().value("message").toString(), QString("Subscribed to PostgreSQL"));

    // self:true echoes the broadcast; ack:true replies to it.
    const QJsonObject payload{{"type", "broadcast"}, {"event", "clipboard"}, {"payload", QJsonObject{{"n", 1}}}};
    send({{"topic", topic}, {"event", "broadcast"}, {"payload", payload}, {"ref", "4"}, {"join_ref", "3"}});
    QSet<QString> events;
    for (int i = 0; i < 2; ++i)
        events.insert(nextFrame(frames).value("event").toString());
    QCOMPARE(events, QSet<QString>({"broadcast", "phx_reply"}));

    const QByteArray row = QJsonDocument(QJsonObject{{"user_id", uid}, {"content", "ENC2:x"}, {"content_type", "text/plain"}, {"device_source", "t"}}).toJson();
    QCOMPARE(http.send("POST", "/rest/v1/clipboard", row, http.as(token)).status, 201);
    frame = nextFrame(frames);
    QCOMPARE(frame.value("event").toString(), QString("postgres_changes"));
    const QJsonObject data = frame.value("payload").toObject().value("data").toObject();
    QCOMPARE(data.value("type").toString(), QString("INSERT"));
    QCOMPARE(frame.value("payload").toObject().value("ids").toArray().at(0).toInteger(), echoed.value("id").toInteger());
    QCOMPARE(data.value("record").toObject().value("device_source").toString(), QString("t"));

    send({{"topic", topic}, {"event", "phx_leave"}, {"payload", QJsonObject{}}, {"ref", "5"}, {"join_ref", "3"}});
    QCOMPARE(nextFrame(frames).value("event").toString(), QString("phx_reply"));
    frame = nextFrame(frames);
    QCOMPARE(frame.value("event").toString(), QString("phx_close"));
    QCOMPARE(frame.value("ref").toString(), QString("3"));

    // Another user's private topic is refused.
    send({{"topic", "realtime:clipboard:" + QUuid::createUuid().toString(QUuid::WithoutBraces)}, {"event", "phx_join"},
          {"payload", QJsonObject{{"config", QJsonObject{{"private", true}}}, {"access_token", token}}}, {"ref", "6"}, {"join_ref", "6"}});
    frame = nextFrame(frames);
    QCOMPARE(frame.value("payload").toObject().value("status").toString(), QString("error"));
    QVERIFY(frame.value("payload").toObject().value("response").toObject().value("reason").toString().startsWith("Unauthorized: "));
}

void TestServerProcess::realtimeRefusesBadKey()
{
    QUrl url(m_server.url().replace("http://", "ws://") + "/realtime/v1/websocket");
    url.setQuery("apikey=nope&vsn=2.0.0");
    QWebSocket socket;
    QSignalSpy connected(&socket, &QWebSocket::connected);
    QSignalSpy failed(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error));
    socket.open(url);
    QVERIFY(failed.wait(5000));
    QCOMPARE(connected.size(), 0);
}

void TestServerProcess::channelClosesWhenTokenExpires()
{
    TrovServerFixture shortLived;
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
    const QJsonObject payload{{"config", QJsonObject{{"private", true}}}, {"access_token", session.value("access_token")}};
    socket.sendTextMessage(QJsonDocument(QJsonArray{"1", "1", topic, "phx_join", payload}).toJson(QJsonDocument::Compact));
    auto next = [&frames] {
        if (frames.isEmpty() && !frames.wait(6000))
            return QJsonArray();
        return QJsonDocument::fromJson(frames.takeFirst().at(0).toString().toUtf8()).array();
    };
    QJsonArray frame = next();
    QCOMPARE(frame.at(3).toString(), QString("phx_reply"));
    QCOMPARE(frame.at(4).toObject().value("status").toString(), QString("ok"));
    frame = next();
    QCOMPARE(frame.at(3).toString(), QString("system"));
    QCOMPARE(frame.at(4).toObject().value("status").toString(), QString("error"));
    QVERIFY(frame.at(4).toObject().value("message").toString().contains("Token has expired"));
    frame = next();
    QCOMPARE(frame.at(3).toString(), QString("phx_close"));
    QCOMPARE(frame.at(0).toString(), QString("1"));

    // Joining again with the expired token is refused.
    socket.sendTextMessage(QJsonDocument(QJsonArray{"2", "2", topic, "phx_join", payload}).toJson(QJsonDocument::Compact));
    frame = next();
    QCOMPARE(frame.at(4).toObject().value("status").toString(), QString("error"));
    QVERIFY(frame.at(4).toObject().value("response").toObject().value("reason").toString().startsWith("InvalidJWTToken: Token has expired"));
}

void TestServerProcess::testHooks()
{
    ServerClient http(m_server);
    const QJsonObject session = http.signIn("hooks@trov.test");
    const QString token = session.value("access_token").toString();
    QCOMPARE(http.send("GET", "/auth/v1/user", {}, http.as(token)).status, 200);

    const QByteArray fault = R"({"path":"/rest/v1/devices","count":2,"status":503,"body":{"message":"down"}})";
    QCOMPARE(http.send("POST", "/_test/fault", fault).status, 200);
    QCOMPARE(http.send("GET", "/rest/v1/devices", {}, http.as(token)).status, 503);
    QCOMPARE(http.send("GET", "/rest/v1/devices", {}, http.as(token)).status, 503);
    QCOMPARE(http.send("GET", "/rest/v1/devices", {}, http.as(token)).status, 200);

    QCOMPARE(http.send("POST", "/_test/fault", R"({"path":"/rest/v1/devices","count":1,"delay_ms":400})").status, 200);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(http.send("GET", "/rest/v1/devices", {}, http.as(token)).status, 200);
    QVERIFY(clock.elapsed() >= 400);

    QCOMPARE(http.send("POST", "/_test/expire-tokens", "{}").status, 200);
    const ServerAnswer expired = http.send("GET", "/rest/v1/devices", {}, http.as(token));
    QCOMPARE(expired.status, 401);
    QCOMPARE(expired.json().value("code").toString(), QString("PGRST303"));
    QCOMPARE(http.send("GET", "/auth/v1/user", {}, http.as(token)).status, 403);
    const QByteArray refreshBody = QJsonDocument(QJsonObject{{"refresh_token", session.value("refresh_token")}}).toJson();
    const ServerAnswer refreshed = http.send("POST", "/auth/v1/token?grant_type=refresh_token", refreshBody, http.as());
    QCOMPARE(refreshed.status, 200);
    QCOMPARE(http.send("GET", "/rest/v1/devices", {}, http.as(refreshed.json().value("access_token").toString())).status, 200);

    QUrl url(m_server.url().replace("http://", "ws://") + "/realtime/v1/websocket");
    url.setQuery("apikey=" + m_server.anonKey());
    QWebSocket socket;
    QSignalSpy connected(&socket, &QWebSocket::connected);
    QSignalSpy disconnected(&socket, &QWebSocket::disconnected);
    socket.open(url);
    QVERIFY(connected.wait(5000));
    QCOMPARE(http.send("POST", "/_test/drop-websockets", "{}").status, 200);
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, 5000);

    QCOMPARE(http.send("POST", "/_test/fault", R"({"path":"/realtime/v1/websocket","count":1,"status":503})").status, 200);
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
    QCOMPARE(http.send("POST", "/_test/expire-tokens", "{}").status, 404);
}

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
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QByteArray row = QJsonDocument(QJsonObject{{"id", id}, {"user_id", uid}, {"content", "ENC2:x"},
                                                         {"content_type", "text/plain"}, {"device_source", "d"}}).toJson();
        QNetworkReply* reply = http.start("POST", "/rest/v1/clipboard", row, headers);
        connect(reply, &QNetworkReply::finished, this, [reply, id, &acknowledged, &finished] {
            if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 201)
                acknowledged.insert(id);
            ++finished;
            reply->deleteLater();
        });
    }
    QTRY_VERIFY_WITH_TIMEOUT(acknowledged.size() >= 200, 20000);
    crashing.kill();
    QTRY_COMPARE_WITH_TIMEOUT(finished, total, 20000);
    QVERIFY2(acknowledged.size() < total, "every insert finished before the kill; the test proved nothing");

    QVERIFY(crashing.restart());
    ServerClient after(crashing);
    const ServerAnswer stored = after.send("GET", "/rest/v1/clipboard?select=id&user_id=eq." + uid, {},
                                           {{"apikey", crashing.anonKey().toUtf8()}, {"Authorization", "Bearer " + crashing.serviceKey().toUtf8()}});
    QCOMPARE(stored.status, 200);
    QSet<QString> ids;
    for (const QJsonValue& row : QJsonDocument::fromJson(stored.body).array())
        ids.insert(row.toObject().value("id").toString());
    const QSet<QString> lost = acknowledged - ids;
    QVERIFY2(lost.isEmpty(), qPrintable(QString("%1 acknowledged rows lost").arg(lost.size())));
    qInfo("acknowledged %lld of %d before the kill; %lld rows stored", qint64(acknowledged.size()), total, qint64(ids.size()));
}

QTEST_GUILESS_MAIN(TestServerProcess)
#include "tst_serverprocess.moc"
