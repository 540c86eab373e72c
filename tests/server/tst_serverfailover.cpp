/*
 * Runs two server processes behind a HAProxy process and drives them through the balancer's
 * address, with the command-line client as one device and a bare WebSocket as the other. The setup
 * goes in a fixed order: database, first instance, second instance sharing the first one's state,
 * then the balancer, which needs both ports. The single test signs both devices in, checks that a
 * sent text is announced on the socket, kills the first instance and does the same again. At the
 * end the history has to hold the texts from before, during and after the kill.
 */
#include "PostgresFixture.h"
#include "TrovServerFixture.h"

#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QtTest>

namespace {

// Port 0 lets the kernel choose. The probe closes on return, which releases the number for HAProxy
// to bind.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// HAProxy as a deployment would run it in front of the instances (the configuration the
// self-hosting notes show), in the foreground, stopped by its PID.
class LoadBalancer {
public:
    // Asks first and kills after 5 s. A process that never started, or has already ended, counts
    // as NotRunning and is left alone.
    ~LoadBalancer()
    {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) m_process.kill();
        m_process.waitForFinished(5000);
    }

    // False when the folder or the configuration cannot be written, when HAProxy does not start,
    // or when its port takes no connection within 10 s.
    bool start(const QList<quint16>& backends)
    {
        if (!m_folder.isValid()) return false;
        m_port = freePort();
        // "balance first" fills the servers in the order listed, so the first one gets the traffic
        // while it is up. Two failed checks 500 ms apart take a server out; until then a refused
        // connection is retried, and redispatch lets the retry go to the other server. The tunnel
        // timeout replaces the 60 s ones once a connection has been upgraded to a WebSocket, so a
        // quiet socket stays open.
        QByteArray config = "global\n"
                            "    maxconn 4000\n"
                            "defaults\n"
                            "    mode http\n"
                            "    timeout connect 2s\n"
                            "    timeout client 60s\n"
                            "    timeout server 60s\n"
                            "    timeout tunnel 1h\n"
                            "    option forwardfor\n"
                            "    option redispatch 1\n"
                            "    retries 3\n"
                            "    retry-on conn-failure\n"
                            "frontend trov\n"
                            "    bind 127.0.0.1:"
            + QByteArray::number(m_port)
            + "\n"
              "    default_backend trov-servers\n"
              "backend trov-servers\n"
              "    balance first\n"
              "    default-server check inter 500 fall 2 rise 2\n";
        // The list order is the order of preference: ports 5001 and 5002 become trov0 on 5001 and
        // trov1 on 5002.
        for (qsizetype i = 0; i < backends.size(); ++i)
            config += "    server trov" + QByteArray::number(i) + " 127.0.0.1:" + QByteArray::number(backends[i]) + '\n';
        QFile file(m_folder.path() + "/haproxy.cfg");
        if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size()) return false;
        // Closing flushes the text to disk before HAProxy reads it.
        file.close();
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start("/usr/sbin/haproxy", {"-db", "-f", file.fileName()});
        if (!m_process.waitForStarted(5000)) return false;
        QElapsedTimer clock;
        clock.start();
        // A connection shows that the frontend is listening; it says nothing about the health of
        // the servers behind it.
        while (clock.elapsed() < 10000) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_port);
            if (probe.waitForConnected(200)) return true;
            QTest::qWait(100);
        }
        return false;
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

private:
    // Declared before the process, so the folder with the configuration is removed after the
    // process object is gone.
    QTemporaryDir m_folder;
    QProcess m_process;
    quint16 m_port = 0;
};

} // namespace

// Two trov-server instances on one PostgreSQL database behind HAProxy: a device keeps syncing
// when the instance it is on is killed, and nothing it was told was stored goes missing.
class TestServerFailover : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void deviceSurvivesItsInstance();

private:
    struct Result {
        // Remains -1 when the client did not finish in time, so a check for 0 fails then too.
        int exitCode = -1;
        QString out;
        QString err;
    };
    Result cli(const QStringList& arguments);

    TrovServerFixture m_first;
    TrovServerFixture m_second;
    LoadBalancer m_balancer;
    // Keeps the client's key file from one cli() call to the next, so pairing, sending and history
    // work with the same key.
    QTemporaryDir m_home;
};

void TestServerFailover::initTestCase()
{
    const QString database = PostgresFixture::shared().newDatabase();
    QVERIFY2(!database.isEmpty(), qPrintable(PostgresFixture::shared().problem()));
    m_first.useDatabase(database);
    // Requests reach the servers from the balancer, hence the loopback address as proxy. The mail
    // interval is 0 because the test asks for a code for the same address twice, once per device.
    const QStringList arguments{"--trusted-proxy", "127.0.0.1", "--mail-interval", "0"};
    QVERIFY(m_first.start(arguments));
    // Comes before the second start. The test goes on using the first instance's key after that
    // instance is dead, so the second has to accept it.
    m_second.shareStateWith(m_first);
    QVERIFY(m_second.start(arguments));
    QVERIFY(m_balancer.start({quint16(QUrl(m_first.url()).port()), quint16(QUrl(m_second.url()).port())}));
}

// Runs the client to its end against the balancer, not against one instance. The test's event loop
// stands still meanwhile; what arrives for the WebSocket is read in a later wait.
TestServerFailover::Result TestServerFailover::cli(const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TROV_ALLOW_LOCAL_BACKEND", "1");
    process.setProcessEnvironment(environment);
    process.start(TROV_BINARY_DIR "/src/trov-cli/trov-cli",
                  QStringList{"--url", m_balancer.url(), "--key", m_first.anonKey(), "--key-file",
                              m_home.path() + "/sync.key"}
                      + arguments);
    if (!process.waitForFinished(60000)) return {};
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

void TestServerFailover::deviceSurvivesItsInstance()
{
    const QString email = "failover@trov.test";
    Result step = cli({"login", email});
    QVERIFY2(step.exitCode == 0, qPrintable(step.err));
    step = cli({"verify", email, m_first.lastOtp(email)});
    QVERIFY2(step.exitCode == 0, qPrintable(step.err));
    step = cli({"pair", "--new"});
    QVERIFY2(step.exitCode == 0, qPrintable(step.err));

    // The other device's realtime socket, through the balancer as well.
    const QJsonObject session = [&] {
        QNetworkAccessManager network;
        auto post = [&](const QString& path, const QJsonObject& body) {
            QNetworkRequest request(QUrl(m_balancer.url() + path));
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
            request.setRawHeader("apikey", m_first.anonKey().toUtf8());
            QNetworkReply* reply = network.post(request, compact(body));
            // The reply finishes from the event loop, so a spy made after post() still catches the
            // signal. After a timeout the body parses to an empty object, and the check on uid
            // stops the test.
            QSignalSpy finished(reply, &QNetworkReply::finished);
            finished.wait(15000);
            // Deletion waits for the event loop, so the reply can still be read on the next line.
            reply->deleteLater();
            return QJsonDocument::fromJson(reply->readAll()).object();
        };
        post("/auth/v1/otp", {{"email", email}});
        return post("/auth/v1/verify", {{"email", email}, {"token", m_first.lastOtp(email)}, {"type", "email"}});
    }();
    const QString uid = session.value("user").toObject().value("id").toString();
    QVERIFY(!uid.isEmpty());
    QWebSocket socket;
    QSignalSpy frames(&socket, &QWebSocket::textMessageReceived);
    QSignalSpy closed(&socket, &QWebSocket::disconnected);
    // Used for both connections, on the same socket object and spies. True once the socket is open
    // and a frame has come back after the join message.
    auto join = [&] {
        QUrl url(m_balancer.url().replace("http://", "ws://") + "/realtime/v1/websocket");
        url.setQuery("apikey=" + m_first.anonKey() + "&vsn=1.0.0");
        QSignalSpy connected(&socket, &QWebSocket::connected);
        socket.open(url);
        if (!connected.wait(5000)) return false;
        const QJsonObject change{
            {"event", "INSERT"}, {"schema", "public"}, {"table", "clipboard"}, {"filter", "user_id=eq." + uid}};
        socket.sendTextMessage(compact(
            {{"topic", "realtime:clipboard:" + uid},
             {"event", "phx_join"},
             {"payload",
              QJsonObject{{"config", QJsonObject{{"postgres_changes", QJsonArray{change}}, {"private", true}}},
                          {"access_token", session.value("access_token").toString()}}},
             {"ref", "1"},
             {"join_ref", "1"}}));
        return frames.wait(5000) && frames.size() >= 1;
    };
    // Takes frames out one by one, drops those that are not row changes, and gives up after 10 s.
    auto insertArrives = [&] {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000) {
            while (!frames.isEmpty()) {
                if (frames.takeFirst().at(0).toString().contains("\"postgres_changes\"")) return true;
            }
            frames.wait(500);
        }
        return false;
    };
    QVERIFY(join());
    // Drops the frames that belong to joining, so that insertArrives() judges what comes after the
    // send.
    frames.clear();

    step = cli({"send", "before the failure"});
    QVERIFY2(step.exitCode == 0, qPrintable(step.err));
    QVERIFY(insertArrives());

    // "balance first": everything is on the first instance. It dies as a crash would.
    m_first.kill();
    // Also lets the socket object notice the hang-up, so that join() can open it again.
    QVERIFY(closed.wait(5000));
    // Sent at once, when the health checks may not yet have taken the dead server out, so it can
    // depend on the retry in the balancer. No socket is joined at this point; the history below is
    // what proves that this text was kept.
    step = cli({"send", "during the failover"});
    QVERIFY2(step.exitCode == 0, qPrintable(step.err));
    frames.clear();
    QVERIFY(join());
    frames.clear();
    step = cli({"send", "after the failover"});
    QVERIFY2(step.exitCode == 0, qPrintable(step.err));
    QVERIFY(insertArrives());

    // Answered by the surviving instance, so finding the first text shows that it came through the
    // shared database.
    step = cli({"history", "--json"});
    QVERIFY2(step.exitCode == 0, qPrintable(step.err));
    QStringList texts;
    for (const QJsonValue& entry : QJsonDocument::fromJson(step.out.toUtf8()).array())
        texts.append(entry.toObject().value("text").toString());
    for (const char* sent : {"before the failure", "during the failover", "after the failover"})
        QVERIFY2(texts.contains(sent), qPrintable(step.out));
}

QTEST_MAIN(TestServerFailover)
#include "tst_serverfailover.moc"
