/*
 * Runs trov-server and a scripted mail server as child processes and checks the mail that passes
 * between them, the answer the client gets and what the server logs. The calls build on each
 * other: startSink() yields the port for the --smtp URL, and startServer() reads from the server's
 * first output line the address and key that cli() then uses. Where a sign-in should succeed, the
 * test takes the code out of the mail, which the mail server prints as one line of JSON. The data
 * folder is shared by the tests, while each test run starts a server process of its own.
 */
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// trov-server --smtp against a real mail server on the loopback address.
class ServerMailTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void mailReachesServer_data();
    void mailReachesServer();
    void serverAnswersWhileMailIsSent();
    void failedSendIsReported_data();
    void failedSendIsReported();
    void badSettingsStopTheStart_data();
    void badSettingsStopTheStart();

private:
    struct Result {
        // Stays at -1 when the client is still running after its 60 s, which is neither success
        // nor an exit code of its own.
        int exitCode = -1;
        QString out;
        QString err;
    };
    // Starts the mail server; its port, or 0.
    quint16 startSink(QProcess& sink, const QStringList& arguments);
    // Starts trov-server with --smtp URL and the mail settings; false when it did not come up.
    bool startServer(QProcess& server, const QString& smtpUrl, const QProcessEnvironment& environment,
                     const QStringList& more = {});
    Result cli(const QStringList& arguments);

    // Accounts made by one test are still there for the next, so the tests use different
    // addresses.
    QTemporaryDir m_data;
    // This and the key are replaced by each startServer(), because the server gets a new port each
    // time.
    QString m_url;
    QString m_anonKey;
};

// The first output line is the port. Later lines on the same stream are mails, so just one line is
// taken here and the rest is left for the test. Text that is not a number turns into 0, the same
// value as a failed start.
quint16 ServerMailTest::startSink(QProcess& sink, const QStringList& arguments)
{
    sink.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sink.start(QStringLiteral(SMTP_PYTHON), QStringList{QStringLiteral(SMTP_SINK)} + arguments);
    if (!sink.waitForStarted(10000)) return 0;
    // Output can arrive in pieces, so one readyRead does not promise a whole line.
    while (!sink.canReadLine())
        if (!sink.waitForReadyRead(20000)) return 0;
    return sink.readLine().trimmed().toUShort();
}

// Port 0 lets the system pick a free port, and the server reports the resulting address in a line
// of JSON. Returning after that line means that cli() has an address to talk to.
bool ServerMailTest::startServer(QProcess& server, const QString& smtpUrl, const QProcessEnvironment& environment,
                                 const QStringList& more)
{
    server.setProcessEnvironment(environment);
    server.start(QStringLiteral(TROV_BINARY_DIR "/src/server/trov-server"),
                 QStringList{QStringLiteral("--data"), m_data.path(), QStringLiteral("--port"), QStringLiteral("0"),
                             QStringLiteral("--smtp"), smtpUrl}
                     + more);
    if (!server.waitForStarted(10000)) return false;
    while (!server.canReadLine())
        if (!server.waitForReadyRead(15000)) return false;
    // A line that is not JSON gives an empty object, so the address stays empty and the start
    // counts as failed.
    const QJsonObject info = QJsonDocument::fromJson(server.readLine()).object();
    m_url = info.value(QStringLiteral("url")).toString();
    m_anonKey = info.value(QStringLiteral("anon_key")).toString();
    return !m_url.isEmpty();
}

// Blocks until the client exits, for up to 60 s, so it suits requests that are answered without
// further help from the test.
ServerMailTest::Result ServerMailTest::cli(const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TROV_ALLOW_LOCAL_BACKEND"), QStringLiteral("1"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(TROV_BINARY_DIR "/src/trov-cli/trov-cli"),
                  QStringList{QStringLiteral("--url"), m_url, QStringLiteral("--key"), m_anonKey} + arguments);
    if (!process.waitForFinished(60000)) return {};
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

void ServerMailTest::mailReachesServer_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("tls");
    QTest::addColumn<QString>("publicUrl");
    // An empty publicUrl means that the option is left out and links should carry the server's own
    // address.
    QTest::newRow("STARTTLS") << "smtp"
                              << "starttls"
                              << "";
    QTest::newRow("TLS from the start, behind a proxy") << "smtps"
                                                        << "implicit"
                                                        << "https://sync.example.test";
}

void ServerMailTest::mailReachesServer()
{
    QFETCH(QString, scheme);
    QFETCH(QString, tls);
    QFETCH(QString, publicUrl);
    QTemporaryDir folder;
    // The folder is new and nothing here writes the certificate; the file has to come from the
    // mail server, which gets the path with --cert. The server gets the same path as its CA file,
    // so that it can verify the connection.
    const QString cert = folder.path() + QStringLiteral("/sink.pem");
    QProcess sink;
    const quint16 port =
        startSink(sink,
                  {QStringLiteral("--tls"), tls, QStringLiteral("--cert"), cert, QStringLiteral("--user"),
                   QStringLiteral("mailer"), QStringLiteral("--password"), QStringLiteral("s3cret pass")});
    QVERIFY(port);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TROV_SMTP_FROM"), QStringLiteral("sign-in@trov.test"));
    environment.insert(QStringLiteral("TROV_SMTP_USER"), QStringLiteral("mailer"));
    environment.insert(QStringLiteral("TROV_SMTP_PASSWORD"), QStringLiteral("s3cret pass"));
    environment.insert(QStringLiteral("TROV_SMTP_CA_FILE"), cert);
    QProcess server;
    QVERIFY(startServer(server, QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port), environment,
                        publicUrl.isEmpty() ? QStringList() : QStringList{QStringLiteral("--public-url"), publicUrl}));

    const QString address = tls + QStringLiteral("@example.test");
    const Result login = cli({QStringLiteral("login"), address});
    QVERIFY2(login.exitCode == 0, qPrintable(login.err));

    while (!sink.canReadLine()) QVERIFY(sink.waitForReadyRead(20000));
    // The mail server's record of one delivery: envelope, whether the connection was encrypted,
    // who logged in, and the raw message.
    const QJsonObject mail = QJsonDocument::fromJson(sink.readLine()).object();
    QCOMPARE(mail.value(QStringLiteral("from")).toString(), QStringLiteral("sign-in@trov.test"));
    QCOMPARE(mail.value(QStringLiteral("to")).toArray(), QJsonArray{address});
    QCOMPARE(mail.value(QStringLiteral("tls")).toBool(), true);
    QCOMPARE(mail.value(QStringLiteral("login")).toString(), QStringLiteral("mailer"));
    const QString data = mail.value(QStringLiteral("data")).toString();
    // The line breaks on both sides make sure that this is a complete header line and not part of
    // a longer one.
    QVERIFY(data.contains(QStringLiteral("\r\nTo: ") + address + QStringLiteral("\r\n")));
    QVERIFY(data.contains(QStringLiteral("\r\nContent-Type: text/plain; charset=utf-8\r\n")));
    // The code stands alone on a line, indented by four spaces. A line with 123456 matches and
    // yields those digits; 1234567 does not, because the line has to end after the sixth.
    const auto code = QRegularExpression(QStringLiteral("\r\n    ([0-9]{6})\r\n")).match(data);
    QVERIFY2(code.hasMatch(), qPrintable(data));
    const auto link = QRegularExpression(QStringLiteral("\r\n(https?://\\S+/auth/v1/verify\\?\\S+)\r\n")).match(data);
    QVERIFY2(link.hasMatch(), qPrintable(data));
    QVERIFY(link.captured(1).startsWith((publicUrl.isEmpty() ? m_url : publicUrl)
                                        + QStringLiteral("/auth/v1/verify?token=")));
    QVERIFY(link.captured(1).contains(QStringLiteral("type=signup")));

    // The mailed code signs in; nothing went to the outbox.
    const Result verify = cli({QStringLiteral("verify"), address, code.captured(1)});
    QVERIFY2(verify.exitCode == 0, qPrintable(verify.err));
    QVERIFY(!QFileInfo::exists(m_data.path() + QStringLiteral("/outbox.jsonl")));

    // The log is read after the exit, so that the last lines are in it as well.
    server.terminate();
    QVERIFY(server.waitForFinished(10000));
    const QString log = QString::fromUtf8(server.readAllStandardError());
    QVERIFY2(log.contains(QStringLiteral("trov-server: signup mail sent\n")), qPrintable(log));
    // Looks for the first word of the password, so that a shortened form or one with the space
    // encoded would be found too.
    for (const QString& secret : {code.captured(1), QStringLiteral("s3cret"), address})
        QVERIFY2(!log.contains(secret), qPrintable(log));
    sink.kill();
    sink.waitForFinished();
}

// The mail server holds its answer to the mail: meanwhile the code from that mail already signs
// in, and the sign-in request is answered once the mail server answers.
void ServerMailTest::serverAnswersWhileMailIsSent()
{
    QProcess sink;
    // No TLS and no user here, so the server needs just a sender address.
    const quint16 port = startSink(sink, {QStringLiteral("--hold")});
    QVERIFY(port);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TROV_SMTP_FROM"), QStringLiteral("sign-in@trov.test"));
    QProcess server;
    QVERIFY(startServer(server, QStringLiteral("smtp://127.0.0.1:%1").arg(port), environment));

    // Started by hand because cli() would block until this client exits, and it cannot exit before
    // the mail server has answered, which happens further down.
    QProcess login;
    QProcessEnvironment cliEnvironment = QProcessEnvironment::systemEnvironment();
    cliEnvironment.insert(QStringLiteral("TROV_ALLOW_LOCAL_BACKEND"), QStringLiteral("1"));
    login.setProcessEnvironment(cliEnvironment);
    login.start(QStringLiteral(TROV_BINARY_DIR "/src/trov-cli/trov-cli"),
                {QStringLiteral("--url"), m_url, QStringLiteral("--key"), m_anonKey, QStringLiteral("login"),
                 QStringLiteral("held@example.test")});
    QVERIFY(login.waitForStarted());
    while (!sink.canReadLine()) QVERIFY(sink.waitForReadyRead(20000));
    // The mail is printed before it is acknowledged, which is how the test gets the code while the
    // log-in is still waiting.
    const QString data = QJsonDocument::fromJson(sink.readLine()).object().value(QStringLiteral("data")).toString();
    const auto code = QRegularExpression(QStringLiteral("\r\n    ([0-9]{6})\r\n")).match(data);
    QVERIFY2(code.hasMatch(), qPrintable(data));

    // A second client, for the same address. It would run into its timeout if the server handled
    // nothing else while sending mail.
    const Result verify = cli({QStringLiteral("verify"), QStringLiteral("held@example.test"), code.captured(1)});
    QVERIFY2(verify.exitCode == 0, qPrintable(verify.err));

    // A line on its standard input makes the mail server give the answer it held back.
    sink.write("\n");
    QVERIFY(sink.waitForBytesWritten(10000));
    // The first request has to end well too, although its code has been used in the meantime.
    QVERIFY(login.waitForFinished(30000));
    QCOMPARE(login.exitCode(), 0);
    sink.kill();
    sink.waitForFinished();
}

void ServerMailTest::failedSendIsReported_data()
{
    QTest::addColumn<bool>("sinkRuns");
    QTest::addColumn<QString>("address");
    // The reason expected in the server's log. The client gets the same general message in both
    // rows.
    QTest::addColumn<QString>("logged");
    QTest::newRow("connection refused") << false << "refused@example.test"
                                        << "Couldn't connect to server";
    QTest::newRow("log-in refused") << true << "denied@example.test"
                                    << "Login denied";
}

// The client is told, the server logs why (without address or password) and keeps serving.
void ServerMailTest::failedSendIsReported()
{
    QFETCH(bool, sinkRuns);
    QFETCH(QString, address);
    QFETCH(QString, logged);
    QTemporaryDir folder;
    const QString cert = folder.path() + QStringLiteral("/sink.pem");
    QProcess sink;
    const quint16 port = startSink(sink,
                                   {QStringLiteral("--tls"), QStringLiteral("starttls"), QStringLiteral("--cert"), cert,
                                    QStringLiteral("--user"), QStringLiteral("mailer"), QStringLiteral("--password"),
                                    QStringLiteral("right")});
    QVERIFY(port);
    // The mail server is started in this row too, to get a real port number. Once it is gone
    // nothing listens there, and the connection is refused.
    if (!sinkRuns) {
        sink.kill();
        QVERIFY(sink.waitForFinished());
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TROV_SMTP_FROM"), QStringLiteral("sign-in@trov.test"));
    environment.insert(QStringLiteral("TROV_SMTP_USER"), QStringLiteral("mailer"));
    // Differs from the password given to the mail server above, so the log-in is turned down.
    environment.insert(QStringLiteral("TROV_SMTP_PASSWORD"), QStringLiteral("wrong"));
    // The certificate has to be accepted, or the second row would fail at encryption and never get
    // as far as the log-in.
    environment.insert(QStringLiteral("TROV_SMTP_CA_FILE"), cert);
    QProcess server;
    QVERIFY(startServer(server, QStringLiteral("smtp://127.0.0.1:%1").arg(port), environment));

    const Result login = cli({QStringLiteral("login"), address});
    QVERIFY(login.exitCode != 0);
    QVERIFY2(login.err.contains(QStringLiteral("Error sending confirmation email")), qPrintable(login.err));
    QCOMPARE(server.state(), QProcess::Running);
    // Still answering: the same request again gets the same answer, not a rate limit.
    QVERIFY(cli({QStringLiteral("login"), address}).err.contains(QStringLiteral("Error sending confirmation email")));
    // A mail that could not be sent is not put into the outbox file instead.
    QVERIFY(!QFileInfo::exists(m_data.path() + QStringLiteral("/outbox.jsonl")));

    server.terminate();
    QVERIFY(server.waitForFinished(10000));
    const QString log = QString::fromUtf8(server.readAllStandardError());
    // Two separate checks in one: the fixed text says that the mail failed, and the row's text
    // says why.
    QVERIFY2(log.contains(QStringLiteral("trov-server: signup mail not sent: ")) && log.contains(logged),
             qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("wrong")) && !log.contains(address), qPrintable(log));
    // Does no harm in the row where the mail server was already stopped.
    sink.kill();
    sink.waitForFinished();
}

void ServerMailTest::badSettingsStopTheStart_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("message");
    // Host and port are well formed, so the scheme alone is what gets refused.
    QTest::newRow("other scheme") << "http://127.0.0.1:25"
                                  << "a@trov.test"
                                  << "--smtp needs smtp://HOST[:PORT]";
    // The message has to name the variable where the password belongs.
    QTest::newRow("password in the URL") << "smtp://user:pw@127.0.0.1:25"
                                         << "a@trov.test"
                                         << "TROV_SMTP_PASSWORD";
    // The variable is set but empty, which has to count as no sender.
    QTest::newRow("no sender") << "smtps://127.0.0.1:465"
                               << ""
                               << "TROV_SMTP_FROM";
    // Written into a mail as it stands, this value would end the From line and add a Bcc header of
    // its own.
    QTest::newRow("sender with a line break") << "smtps://127.0.0.1:465"
                                              << "a@trov.test\r\nBcc: b@trov.test"
                                              << "TROV_SMTP_FROM";
}

// Does not use startServer(), which waits for the line printed by a successful start; here the
// process has to end by itself. No mail server is running, as the settings should be refused
// before one is needed.
void ServerMailTest::badSettingsStopTheStart()
{
    QFETCH(QString, url);
    QFETCH(QString, from);
    QFETCH(QString, message);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TROV_SMTP_FROM"), from);
    QProcess server;
    server.setProcessEnvironment(environment);
    server.start(QStringLiteral(TROV_BINARY_DIR "/src/server/trov-server"),
                 {QStringLiteral("--data"), m_data.path(), QStringLiteral("--port"), QStringLiteral("0"),
                  QStringLiteral("--smtp"), url});
    // A server that accepted the settings would keep running and fail here after 10 s.
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitCode(), 2);
    // The line with address and key must not appear, since whoever started the server reads it as
    // a sign that it is up.
    QVERIFY(server.readAllStandardOutput().isEmpty());
    const QString err = QString::fromUtf8(server.readAllStandardError());
    QVERIFY2(err.contains(message), qPrintable(err));
}

// Creates a plain QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(ServerMailTest)
#include "tst_servermail.moc"
