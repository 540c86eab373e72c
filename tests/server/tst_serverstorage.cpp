/*
 * Drives one or two running server processes over HTTP and websockets, then checks their answers
 * and the rows in their database. The fault tests share one path: set up an account, make one kind
 * of statement on one table fail, send a request, lift the refusal, check that nothing changed,
 * and send the same request again to see it succeed. The instance tests act through m_server and
 * other() in turn and expect what one did to show on the other. The servers are started once and
 * shared by the tests, so each signs in under a fresh address to keep its counts apart.
 */
#include "ServerClient.h"
#include "ServerDatabase.h"

#include <QJsonArray>
#include <QUuid>
#include <QWebSocket>
#include <QtTest>

namespace {

// Returns the oldest recorded frame and waits, up to five seconds, only when none is queued. On a
// timeout the result is an empty object, whose lookups give empty strings, so the caller's
// comparison fails rather than the helper.
QJsonObject nextFrame(QSignalSpy& spy)
{
    if (spy.isEmpty() && !spy.wait(5000)) return {};
    // Taking the frame off the spy lets repeated calls walk through the frames in order of
    // arrival.
    return QJsonDocument::fromJson(spy.takeFirst().at(0).toString().toUtf8()).object();
}

QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

QString uniqueEmail(const char* what)
{
    return QStringLiteral("%1-%2@trov.test").arg(QLatin1String(what), QUuid::createUuid().toString(QUuid::Id128).left(8));
}

// A realtime socket joined to the account's private channel, with insert notifications of its rows.
struct Listener {
    // Must stay declared before frames, whose initializer connects to it.
    QWebSocket socket;
    // Records from construction on, so a frame that arrives between two nextFrame calls is kept.
    QSignalSpy frames{&socket, &QWebSocket::textMessageReceived};

    // True only once the join was answered with "ok" and a "system" frame followed. Both are
    // consumed here, so the next frame a caller reads is the first real message.
    bool join(const TrovServerFixture& server, const QString& uid, const QString& token)
    {
        QUrl url(server.url().replace("http://", "ws://") + "/realtime/v1/websocket");
        url.setQuery("apikey=" + server.anonKey() + "&vsn=1.0.0");
        // Watches before open() is called, so the signal can't be missed.
        QSignalSpy connected(&socket, &QWebSocket::connected);
        socket.open(url);
        if (!connected.wait(5000)) return false;
        // Asks for inserts into clipboard, narrowed to rows whose user_id is this account.
        const QJsonObject change{
            {"event", "INSERT"}, {"schema", "public"}, {"table", "clipboard"}, {"filter", "user_id=eq." + uid}};
        // With self off, a sender doesn't get its own broadcasts back.
        const QJsonObject config{{"broadcast", QJsonObject{{"self", false}}},
                                 {"postgres_changes", QJsonArray{change}},
                                 {"private", true}};
        socket.sendTextMessage(json({{"topic", "realtime:clipboard:" + uid},
                                     {"event", "phx_join"},
                                     {"payload", QJsonObject{{"config", config}, {"access_token", token}}},
                                     {"ref", "1"},
                                     {"join_ref", "1"}}));
        if (nextFrame(frames).value("payload").toObject().value("status").toString() != "ok") return false;
        return nextFrame(frames).value("event").toString() == "system";
    }

    // Needs a successful join, since it reuses that topic and join_ref. The message sits in a
    // payload inside the payload, and the receiver has to unwrap both.
    void broadcast(const QString& uid, const QJsonObject& payload)
    {
        socket.sendTextMessage(
            json({{"topic", "realtime:clipboard:" + uid},
                  {"event", "broadcast"},
                  {"payload", QJsonObject{{"type", "broadcast"}, {"event", "clipboard"}, {"payload", payload}}},
                  {"ref", "2"},
                  {"join_ref", "1"}}));
    }
};

} // namespace

// The storage layer on each database (TROV_TEST_BACKEND picks it): a statement that fails
// leaves nothing half done, and several instances on one PostgreSQL database act as one.
class TestServerStorage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this slot before the tests and skips them if it fails. A slot ending in _data
    // supplies the rows for the test of the same name, which then runs once for each row.
    void initTestCase();
    void failedSignInLeavesNothingHalfDone_data();
    void failedSignInLeavesNothingHalfDone();
    void failedRotationKeepsTheToken_data();
    void failedRotationKeepsTheToken();
    void failedAccountDeletionKeepsEverything_data();
    void failedAccountDeletionKeepsEverything();
    void sessionsAndCodesHoldOnEveryInstance();
    void limitsHoldAcrossInstances();
    void realtimeCrossesInstances_data();
    void realtimeCrossesInstances();
    void realtimeOutlivesALostListener();
    void concurrentInsertsCommitApart();

private:
    // The instance a second client reaches: another process on PostgreSQL, the same one on SQLite.
    TrovServerFixture& other() { return testsOnPostgres() ? m_second : m_server; }
    // A broadcast and an insert notification from a client of other() reach one of m_server.
    void crossInstances(const QString& sealed);

    TrovServerFixture m_server;
    // Started only on PostgreSQL; on SQLite it stays idle and other() never hands it out.
    TrovServerFixture m_second;
};

void TestServerStorage::initTestCase()
{
    QVERIFY2(m_server.start({"--test-hooks"}), "trov-server did not start");
    if (testsOnPostgres()) {
        // Has to come before the second start and after the first, as the second instance takes
        // its state from the running one.
        m_second.shareStateWith(m_server);
        QVERIFY2(m_second.start({"--test-hooks"}), "the second trov-server did not start");
        QCOMPARE(m_second.anonKey(), m_server.anonKey());
    }
}

// Each row names one statement of a sign-in to make fail, so the sequence is broken at four
// different points.
void TestServerStorage::failedSignInLeavesNothingHalfDone_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("operation");
    QTest::newRow("code not used up") << "one_time_tokens" << "DELETE";
    QTest::newRow("session not made") << "sessions" << "INSERT";
    QTest::newRow("refresh token not made") << "refresh_tokens" << "INSERT";
    QTest::newRow("sign-in not noted") << "users" << "UPDATE";
}

void TestServerStorage::failedSignInLeavesNothingHalfDone()
{
    QFETCH(QString, table);
    QFETCH(QString, operation);
    ServerClient http(m_server);
    ServerDatabase db(m_server);
    QVERIFY2(db.isOpen(), qPrintable(db.lastError()));
    const QString email = uniqueEmail("fault");
    QCOMPARE(http.send("POST", "/auth/v1/otp", json({{"email", email}}), http.as()).status, 200);
    const QString otp = m_server.lastOtp(email);
    // This same body is sent three times and should get 500, then 200, then 403.
    const QByteArray verify = json({{"email", email}, {"token", otp}, {"type", "email"}});

    QVERIFY2(db.refuse(table, operation), qPrintable(db.lastError()));
    const ServerAnswer failed = http.send("POST", "/auth/v1/verify", verify, http.as());
    // Lifted before any check of the answer: a failed QCOMPARE leaves the function at once, and a
    // refusal still in place would upset the tests that follow.
    QVERIFY2(db.allow(table, operation), qPrintable(db.lastError()));
    QCOMPARE(failed.status, 500);
    QCOMPARE(failed.header("x-sb-error-code"), QByteArray("unexpected_failure"));
    // Goes through users because the failed answer gives no session or user id to look up, only
    // the address is known.
    const QString sessionsOf = "SELECT count(*) FROM sessions s JOIN users u ON u.id = s.user_id WHERE u.email = ?";
    QCOMPARE(db.count(sessionsOf, {email}), 0);
    QCOMPARE(db.count("SELECT count(*) FROM refresh_tokens r JOIN users u ON u.id = r.user_id WHERE u.email = ?",
                      {email}),
             0);

    // No session was issued, so the code is still good for exactly one.
    const ServerAnswer signedIn = http.send("POST", "/auth/v1/verify", verify, http.as());
    QCOMPARE(signedIn.status, 200);
    QVERIFY(!signedIn.json().value("refresh_token").toString().isEmpty());
    // The successful sign-in used the code up, so a further try is refused and the session count
    // stays at one.
    QCOMPARE(http.send("POST", "/auth/v1/verify", verify, http.as()).status, 403);
    QCOMPARE(db.count(sessionsOf, {email}), 1);
}

// A rotation updates the old token's row and inserts a new one; each row makes one of these two
// fail.
void TestServerStorage::failedRotationKeepsTheToken_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("old token not retired") << "UPDATE";
    QTest::newRow("successor not made") << "INSERT";
}

void TestServerStorage::failedRotationKeepsTheToken()
{
    QFETCH(QString, operation);
    ServerClient http(m_server);
    ServerDatabase db(m_server);
    QVERIFY2(db.isOpen(), qPrintable(db.lastError()));
    const QJsonObject session = http.signIn(uniqueEmail("rotate"));
    const QString refreshToken = session.value("refresh_token").toString();
    const QByteArray body = json({{"refresh_token", refreshToken}});
    const QString path = "/auth/v1/token?grant_type=refresh_token";

    QVERIFY2(db.refuse("refresh_tokens", operation), qPrintable(db.lastError()));
    const ServerAnswer failed = http.send("POST", path, body, http.as());
    QVERIFY2(db.allow("refresh_tokens", operation), qPrintable(db.lastError()));
    QCOMPARE(failed.status, 500);
    QCOMPARE(db.count("SELECT count(*) FROM refresh_tokens WHERE token = ? AND revoked_at IS NULL", {refreshToken}), 1);
    // Joins the table to itself to count every token in the old one's session, itself included.
    // One means no successor was left behind; a stray one would make it two.
    QCOMPARE(db.count("SELECT count(*) FROM refresh_tokens r JOIN refresh_tokens o ON o.session_id = r.session_id"
                      " WHERE o.token = ?",
                      {refreshToken}),
             1);

    // The token the client still holds is the good one.
    const ServerAnswer rotated = http.send("POST", path, body, http.as());
    QCOMPARE(rotated.status, 200);
    const QString next = rotated.json().value("refresh_token").toString();
    QVERIFY(!next.isEmpty() && next != refreshToken);
    // The retired row names its successor in child, which ties the two tokens together.
    QCOMPARE(db.count("SELECT count(*) FROM refresh_tokens WHERE token = ? AND child = ?", {refreshToken, next}), 1);
}

// Refuses the delete in a different table each time, so the account deletion breaks off at
// different points.
void TestServerStorage::failedAccountDeletionKeepsEverything_data()
{
    QTest::addColumn<QString>("table");
    QTest::newRow("objects") << "objects";
    QTest::newRow("rows") << "clipboard";
    QTest::newRow("account") << "users";
}

// Gives the account one stored file and one clipboard row, and expects the account, row and file
// to outlive the failed deletion and be gone after the repeated one.
void TestServerStorage::failedAccountDeletionKeepsEverything()
{
    QFETCH(QString, table);
    ServerClient http(m_server);
    ServerDatabase db(m_server);
    QVERIFY2(db.isOpen(), qPrintable(db.lastError()));
    const QJsonObject session = http.signIn(uniqueEmail("delete"));
    const QString uid = session.value("user").toObject().value("id").toString();
    const QString token = session.value("access_token").toString();
    const QString object = "/storage/v1/object/clipboard-files/" + uid + "/kept.trov";
    QCOMPARE(http.send("POST", object, "TROVENC2kept", http.as(token)).status, 200);
    QCOMPARE(http.send("POST", "/rest/v1/clipboard", json({{"content", "ENC2:kept"}}), http.as(token)).status, 201);
    const QByteArray confirm = json({{"confirm", "DELETE"}});

    QVERIFY2(db.refuse(table, "DELETE"), qPrintable(db.lastError()));
    const ServerAnswer failed = http.send("POST", "/api/delete-account", confirm, http.as(token));
    QVERIFY2(db.allow(table, "DELETE"), qPrintable(db.lastError()));
    QCOMPARE(failed.status, 500);
    QCOMPARE(http.send("GET", "/auth/v1/user", {}, http.as(token)).status, 200);
    const ServerAnswer rows = http.send("GET", "/rest/v1/clipboard?select=content", {}, http.as(token));
    QCOMPARE(QJsonDocument::fromJson(rows.body).array().size(), 1);
    const QString authenticated = "/storage/v1/object/authenticated/clipboard-files/" + uid + "/kept.trov";
    const ServerAnswer kept = http.send("GET", authenticated, {}, http.as(token));
    QCOMPARE(kept.status, 200);
    // The bytes are compared as well as the status, which shows that the stored content itself
    // outlived the failure.
    QCOMPARE(kept.body, QByteArray("TROVENC2kept"));

    QCOMPARE(http.send("POST", "/api/delete-account", confirm, http.as(token)).status, 200);
    // Object names start with the user id and a slash, so the prefix match finds all files of this
    // account and no other.
    QCOMPARE(db.count("SELECT count(*) FROM objects WHERE name LIKE ?", {uid + "/%"}), 0);
    QCOMPARE(db.count("SELECT count(*) FROM clipboard WHERE user_id = ?", {uid}), 0);
    // Looks for files with 36-character names of hex digits and dashes, and ignores other names.
    // It covers the whole directory, not just this account, so a test that ran earlier and left an
    // object behind would make it fail.
    QCOMPARE(QDir(m_server.dataPath() + "/objects").entryList(QDir::Files).filter(QRegularExpression("^[0-9a-f-]{36}$")),
             QStringList());
}

// Passes one session back and forth: the code is requested on the first instance and redeemed on
// the second, the tokens are used and rotated on the first, and the sign-out happens on the
// second.
void TestServerStorage::sessionsAndCodesHoldOnEveryInstance()
{
    ServerClient first(m_server);
    ServerClient second(other());
    const QString email = uniqueEmail("instances");
    QCOMPARE(first.send("POST", "/auth/v1/otp", json({{"email", email}}), first.as()).status, 200);
    const QByteArray verify = json({{"email", email}, {"token", m_server.lastOtp(email)}, {"type", "email"}});
    const ServerAnswer signedIn = second.send("POST", "/auth/v1/verify", verify, second.as());
    QCOMPARE(signedIn.status, 200);
    // The code was redeemed on the other instance, and must count as used here too.
    QCOMPARE(first.send("POST", "/auth/v1/verify", verify, first.as()).status, 403);
    const QString token = signedIn.json().value("access_token").toString();
    QCOMPARE(first.send("GET", "/auth/v1/user", {}, first.as(token)).status, 200);
    const QByteArray refresh = json({{"refresh_token", signedIn.json().value("refresh_token").toString()}});
    const ServerAnswer rotated =
        first.send("POST", "/auth/v1/token?grant_type=refresh_token", refresh, first.as());
    QCOMPARE(rotated.status, 200);
    // Signed out on one instance, the session is gone on the other.
    const QString fresh = rotated.json().value("access_token").toString();
    QCOMPARE(second.send("POST", "/auth/v1/logout?scope=local", {}, second.as(fresh)).status, 204);
    QCOMPARE(first.send("GET", "/auth/v1/user", {}, first.as(fresh)).status, 403);
}

void TestServerStorage::limitsHoldAcrossInstances()
{
    // Ten guesses per address at once, whichever instance they reach; the eleventh is refused.
    ServerClient first(m_server);
    ServerClient second(other());
    // No code was requested for this fresh address, so each guess is wrong and its count starts
    // from zero.
    const QString email = uniqueEmail("limits");
    const QByteArray guess = json({{"email", email}, {"token", "000000"}, {"type", "email"}});
    for (int i = 0; i < 10; ++i) {
        // Even turns go to first and odd ones to second, five each. If each instance kept its own
        // count, the next guess would be only its sixth and get 403 instead of 429.
        ServerClient& client = i % 2 ? second : first;
        QCOMPARE(client.send("POST", "/auth/v1/verify", guess, client.as()).status, 403);
    }
    QCOMPARE(second.send("POST", "/auth/v1/verify", guess, second.as()).status, 429);
    QCOMPARE(first.send("POST", "/auth/v1/verify", guess, first.as()).status, 429);
}

void TestServerStorage::realtimeCrossesInstances_data()
{
    QTest::addColumn<int>("size");
    // The prefix adds five characters, so the sealed text is 69 bytes long here and 20,005 in the
    // large row.
    QTest::newRow("small") << 64;
    // Over the 8,000 bytes a notification carries: it travels by reference.
    QTest::newRow("large") << 20000;
}

void TestServerStorage::realtimeCrossesInstances()
{
    QFETCH(int, size);
    crossInstances("ENC2:" + QString(size, QLatin1Char('x')));
}

// A failed check returns from this function only, not from the test that called it, so callers
// make it their last step.
void TestServerStorage::crossInstances(const QString& sealed)
{
    ServerClient http(other());
    const QJsonObject session = http.signIn(uniqueEmail("realtime"));
    const QString uid = session.value("user").toObject().value("id").toString();
    const QString token = session.value("access_token").toString();
    Listener here;
    Listener there;
    QVERIFY(here.join(m_server, uid, token));
    QVERIFY(there.join(other(), uid, token));

    // The broadcast is awaited before the insert is sent, which fixes the order of the frames that
    // here receives.
    there.broadcast(uid, {{"sealed", sealed}});
    QJsonObject frame = nextFrame(here.frames);
    QCOMPARE(frame.value("event").toString(), QString("broadcast"));
    QCOMPARE(frame.value("payload").toObject().value("payload").toObject().value("sealed").toString(), sealed);

    // The body carries no user_id; the check on the record below expects the server to have filled
    // in the token's account.
    QCOMPARE(http.send("POST", "/rest/v1/clipboard", json({{"content", sealed}}), http.as(token)).status, 201);
    frame = nextFrame(here.frames);
    QCOMPARE(frame.value("event").toString(), QString("postgres_changes"));
    const QJsonObject record = frame.value("payload").toObject().value("data").toObject().value("record").toObject();
    QCOMPARE(record.value("content").toString(), sealed);
    QCOMPARE(record.value("user_id").toString(), uid);
    // Tells an ISO timestamp, 2025-01-02T03:04:05, from the form with a space that PostgreSQL
    // prints by default.
    QVERIFY(record.value("created_at").toString().contains('T'));
}

// Ends the connections the instances listen on, waits for new ones, and then repeats the crossing
// test.
void TestServerStorage::realtimeOutlivesALostListener()
{
    if (!testsOnPostgres()) QSKIP("instances share realtime messages through PostgreSQL only");
    ServerDatabase db(m_server);
    QVERIFY2(db.isOpen(), qPrintable(db.lastError()));
    // Limited to the current database, so servers using another database on the same PostgreSQL
    // don't count.
    const QString listeners = "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                              " AND application_name = 'trov-server-listener'";
    // One listener for m_server and one for m_second.
    QCOMPARE(db.count(listeners), 2);
    // Remembers the old process ids. A temporary table is visible only to the connection that made
    // it, so the later queries must go through this same db.
    QVERIFY2(db.exec("CREATE TEMPORARY TABLE lost AS SELECT pid FROM pg_stat_activity"
                     " WHERE datname = current_database() AND application_name = 'trov-server-listener'"),
             qPrintable(db.lastError()));
    QVERIFY2(db.exec("SELECT pg_terminate_backend(pid) FROM lost"), qPrintable(db.lastError()));
    // Each instance notices and listens again on a new connection.
    QTRY_COMPARE_WITH_TIMEOUT(db.count(listeners + " AND pid NOT IN (SELECT pid FROM lost)"), 2, 15000);

    // Broadcasts and insert notifications cross again.
    crossInstances("ENC2:after");
}

void TestServerStorage::concurrentInsertsCommitApart()
{
    // Inserts that arrive together are written together; a refused one leaves the others.
    ServerClient http(m_server);
    const QString token = http.signIn(uniqueEmail("batch")).value("access_token").toString();
    const QString first = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QStringList ids{first};
    for (int i = 0; i < 15; ++i) ids.append(QUuid::createUuid().toString(QUuid::WithoutBraces));
    // The list holds 16 different ids, and repeating the first at index 8 makes 17 requests, with
    // the duplicate in the middle of the others.
    ids.insert(8, first);
    QList<QNetworkReply*> replies;
    // Starts all the requests before waiting for any, so that they can overlap.
    for (const QString& id : std::as_const(ids))
        replies.append(http.start("POST", "/rest/v1/clipboard", json({{"id", id}, {"content", "ENC2:" + id}}),
                                  http.as(token)));
    QMap<int, int> statuses;
    for (QNetworkReply* reply : std::as_const(replies)) {
        // A reply may have finished while an earlier one was awaited. Its signal won't come again,
        // so waiting for it would run into the timeout.
        if (!reply->isFinished()) QVERIFY(QSignalSpy(reply, &QNetworkReply::finished).wait(15000));
        // Only totals are kept, because either of the two requests with the same id may win. A
        // reply without an HTTP status counts under 0 and leaves the totals below short.
        ++statuses[reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()];
        reply->deleteLater();
    }
    QCOMPARE(statuses.value(201), 16);
    QCOMPARE(statuses.value(409), 1);
    ServerDatabase db(m_server);
    QVERIFY2(db.isOpen(), qPrintable(db.lastError()));
    // The repeated id is looked up twice and must give one row both times: its refusal neither
    // added a second row nor took the first away.
    for (const QString& id : std::as_const(ids))
        QCOMPARE(db.count("SELECT count(*) FROM clipboard WHERE id = ?", {id}), 1);
}

// The class is declared in a source file rather than a header, so the moc output has to be
// included here, after it.
QTEST_MAIN(TestServerStorage)
#include "tst_serverstorage.moc"
