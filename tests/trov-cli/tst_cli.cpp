/*
 * Runs the built trov-cli as a child process for each command and compares its exit code and
 * output with what a script or terminal user relies on. The server fixture, the temporary
 * directory and the signed-in state that one command leaves for the next are shared by the whole
 * class, so the slots depend on their order. The usage checks need the signed-out start, and the
 * last test needs the session left by the one before it. Expected exit codes are 1 for wrong
 * usage, 2 for a missing session or key and 3 for something refused.
 */
#include "BackendTestSupport.h"

#include "TrovCore/E2ECrypto.h"

#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace BackendTestSupport;

namespace {

// The defaults are what cli() returns when the program does not start or finish in time: -1
// matches no expected code, so the caller's comparison fails.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

} // namespace

// trov-cli end to end: the real binary against a real trov-server, its session and key in
// the test session's Secret Service.
class CliTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this slot before the others, and a failure here skips them.
    void initTestCase()
    {
        // The second device below signs in to the same address right after the first.
        QVERIFY(m_server.start({QStringLiteral("--mail-interval"), QStringLiteral("0")}));
        QVERIFY(m_files.isValid());
        // Clears a session that an earlier run may have left; without it the rows expecting 2
        // could find a user. The result is not checked, as there may be nothing to sign out of.
        cli({QStringLiteral("logout")});
    }

    // One row per call of the test below. Rows with 1 fail on the arguments themselves, rows with
    // 2 on the state, since nobody has signed in yet.
    void usageAndMissingPrerequisites_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        // cli() still puts --url and --key in front, so the program gets options but no command.
        QTest::newRow("no command") << QStringList() << 1;
        QTest::newRow("unknown command") << QStringList{QStringLiteral("frobnicate")} << 1;
        QTest::newRow("login without address") << QStringList{QStringLiteral("login")} << 1;
        QTest::newRow("bad pairing link")
            << QStringList{QStringLiteral("pair"), QStringLiteral("quorrel://pair?v=1&k=x")} << 1;
        QTest::newRow("whoami signed out") << QStringList{QStringLiteral("whoami")} << 2;
        QTest::newRow("send unpaired") << QStringList{QStringLiteral("send"), QStringLiteral("hi")} << 2;
    }

    // Failures must explain themselves on standard error and leave standard output empty, so a
    // script reading the output doesn't take a message for data.
    void usageAndMissingPrerequisites()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        const Run run = cli(arguments);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY(run.out.isEmpty());
        QVERIFY(!run.err.isEmpty());
    }

    // One long test because each part builds on the one before: the sign-in, then the key, then
    // four history entries that the listings and the key file check count on.
    void signInPairSendAndReadBetweenTwoDevices()
    {
        const QString email = QStringLiteral("alice@example.test");
        QCOMPARE(cli({QStringLiteral("login"), email}).exitCode, 0);
        // The wrong code goes first, so the next line also shows that a failed try doesn't use up
        // the real one.
        QCOMPARE(cli({QStringLiteral("verify"), email, QStringLiteral("000000")}).exitCode, 3);
        QCOMPARE(cli({QStringLiteral("verify"), email, m_server.lastOtp(email)}).exitCode, 0);
        const Run who = cli({QStringLiteral("whoami")});
        QCOMPARE(who.exitCode, 0);
        // The line is the address, a tab and the user id; hostileRowsAreShownSafely cuts the id
        // out after that tab.
        QVERIFY(who.out.startsWith(email.toUtf8() + '\t'));

        // The link is the only thing on standard output. Parsing it gives the test the same key as
        // the program, which it needs to encrypt as the second device.
        const Run paired = cli({QStringLiteral("pair"), QStringLiteral("--new")});
        QCOMPARE(paired.exitCode, 0);
        const QString link = QString::fromUtf8(paired.out).trimmed();
        auto key = E2ECrypto::parsePairingURL(link);
        QVERIFY(key);

        const Run sent = cli({QStringLiteral("send"), QStringLiteral("from the terminal")});
        QCOMPARE(sent.exitCode, 0);
        // Without a text argument, send reads standard input. The final newline belongs to the
        // text and must come back in the listing below.
        QCOMPARE(cli({QStringLiteral("send")}, QByteArrayLiteral("from standard input\n")).exitCode, 0);

        // The other device: the same account and key, plus one entry sealed with another key.
        auto phone = api(m_server);
        const auto session = signIn(*phone, m_server, email);
        QVERIFY(session);
        ClipboardEntry entry;
        entry.id = QUuid::createUuid();
        entry.user_id = session->userId();
        entry.content = *E2ECrypto::encrypt(QStringLiteral("from the phone"), key->view());
        entry.content_type = QStringLiteral("text/plain");
        entry.device_source = QStringLiteral("Phone");
        QVERIFY(wait(phone->send(entry)));
        ClipboardEntry foreign = entry;
        // The copy keeps user and device but needs its own id to be a separate row.
        foreign.id = QUuid::createUuid();
        // The key is generated on the spot and dropped, so the program has no way to decrypt this
        // entry.
        foreign.content = *E2ECrypto::encrypt(QStringLiteral("secret"), E2ECrypto::generateSyncKey().view());
        QVERIFY(wait(phone->send(foreign)));

        const Run listed = cli({QStringLiteral("history"), QStringLiteral("--json")});
        QCOMPARE(listed.exitCode, 0);
        const QJsonArray items = QJsonDocument::fromJson(listed.out).array();
        // Newest first: 0 is the foreign entry, 1 the phone's, 2 standard input, 3 the argument.
        // An entry that can't be decrypted is still counted.
        QCOMPARE(items.size(), 4);
        QCOMPARE(items[0].toObject().value(QStringLiteral("unreadable")).toBool(), true);
        // The text field is left out altogether, so a reader can tell an unreadable entry from an
        // empty one.
        QVERIFY(!items[0].toObject().contains(QStringLiteral("text")));
        QCOMPARE(items[1].toObject().value(QStringLiteral("text")).toString(), QStringLiteral("from the phone"));
        QCOMPARE(items[1].toObject().value(QStringLiteral("device_source")).toString(), QStringLiteral("Phone"));
        QCOMPARE(items[2].toObject().value(QStringLiteral("text")).toString(), QStringLiteral("from standard input\n"));
        QCOMPARE(items[3].toObject().value(QStringLiteral("text")).toString(), QStringLiteral("from the terminal"));
        for (const QJsonValue& item : items) {
            for (const char* field : {"id", "created_at", "device_source", "content_type"})
                QVERIFY2(item.toObject().contains(QLatin1String(field)), field);
        }
        // ENC2: starts encrypted content; finding it would mean raw ciphertext was printed in
        // place of text.
        QVERIFY(!listed.out.contains("ENC2:"));

        // The limit keeps the newest entry, which is the foreign one, so the plain listing is one
        // line with the unreadable mark.
        const Run limited = cli({QStringLiteral("history"), QStringLiteral("--limit"), QStringLiteral("1")});
        QCOMPARE(limited.exitCode, 0);
        QCOMPARE(limited.out.count('\n'), 1);
        QVERIFY(limited.out.contains("[unreadable"));
        QVERIFY(!limited.out.contains("ENC2:"));

        // A key file instead of the Secret Service.
        const QString keyFile = m_files.filePath(QStringLiteral("sync.key"));
        QCOMPARE(cli({QStringLiteral("--key-file"), keyFile, QStringLiteral("pair"), link}).exitCode, 0);
        // Only the two read bits are masked out and compared with none: mode 0600 leaves nothing,
        // while 0640 would leave ReadGroup and fail.
        QCOMPARE(QFile(keyFile).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        const Run withFile =
            cli({QStringLiteral("--key-file"), keyFile, QStringLiteral("history"), QStringLiteral("--json")});
        QCOMPARE(QJsonDocument::fromJson(withFile.out).array().size(), 4);

        // Attachments.
        const QString original = m_files.filePath(QStringLiteral("note.txt"));
        QFile file(original);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("attachment body");
        // Closing flushes QFile's buffer; otherwise the child process could upload an empty file.
        file.close();
        const Run uploaded = cli({QStringLiteral("upload"), original});
        QCOMPARE(uploaded.exitCode, 0);
        const QString copy = m_files.filePath(QStringLiteral("copy.txt"));
        // upload prints the address that download takes, followed by a newline that has to be
        // trimmed.
        QCOMPARE(cli({QStringLiteral("download"), QString::fromUtf8(uploaded.out).trimmed(), copy}).exitCode, 0);
        QFile downloaded(copy);
        QVERIFY(downloaded.open(QIODevice::ReadOnly));
        QCOMPARE(downloaded.readAll(), QByteArrayLiteral("attachment body"));
        // Being on the right server is not enough: an address outside the attachments is refused.
        QCOMPARE(cli({QStringLiteral("download"), m_server.url() + QStringLiteral("/elsewhere")}).exitCode, 3);
    }

    // Signs in over the first user's session without a logout, so the empty list also shows that
    // the new session replaced the old one.
    void anotherUserSeesNothingOfTheFirst()
    {
        const QString email = QStringLiteral("bob@example.test");
        QCOMPARE(cli({QStringLiteral("login"), email}).exitCode, 0);
        QCOMPARE(cli({QStringLiteral("verify"), email, m_server.lastOtp(email)}).exitCode, 0);
        const Run listed = cli({QStringLiteral("history"), QStringLiteral("--json")});
        QCOMPARE(listed.exitCode, 0);
        QCOMPARE(QJsonDocument::fromJson(listed.out).array().size(), 0);
        QCOMPARE(cli({QStringLiteral("logout")}).exitCode, 0);
        QCOMPARE(cli({QStringLiteral("whoami")}).exitCode, 2);
    }

    // No logout is called: deleting the account must drop the local session too, or whoami would
    // still succeed.
    void deleteAccountSignsOut()
    {
        const QString email = QStringLiteral("carol@example.test");
        QCOMPARE(cli({QStringLiteral("login"), email}).exitCode, 0);
        QCOMPARE(cli({QStringLiteral("verify"), email, m_server.lastOtp(email)}).exitCode, 0);
        QCOMPARE(cli({QStringLiteral("delete-account")}).exitCode, 0);
        QCOMPARE(cli({QStringLiteral("whoami")}).exitCode, 2);
    }

    void hostileRowsAreShownSafely()
    {
        const QString email = QStringLiteral("erin@example.test");
        QCOMPARE(cli({QStringLiteral("login"), email}).exitCode, 0);
        QCOMPARE(cli({QStringLiteral("verify"), email, m_server.lastOtp(email)}).exitCode, 0);
        // With a key in place, the rows below are unreadable because of their content, not because
        // the key is missing.
        QCOMPARE(cli({QStringLiteral("pair"), QStringLiteral("--new")}).exitCode, 0);
        const QString uid = QString::fromUtf8(cli({QStringLiteral("whoami")}).out).trimmed().section(u'\t', 1);
        QVERIFY(!uid.isEmpty());
        // Rows a hostile writer (or server) left: terminal escapes in the device name, no content type.
        QNetworkAccessManager network;
        // Posts straight to the REST interface with the service key, since the program itself
        // would not write such rows. True only if the server answers 201 (created) within 10
        // seconds.
        auto insert = [&](const QJsonObject& row) {
            QNetworkRequest request(QUrl(m_server.url() + QStringLiteral("/rest/v1/clipboard")));
            request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
            request.setRawHeader("apikey", m_server.anonKey().toUtf8());
            request.setRawHeader("Authorization", "Bearer " + m_server.serviceKey().toUtf8());
            std::unique_ptr<QNetworkReply> reply(network.post(request, QJsonDocument(row).toJson()));
            QSignalSpy finished(reply.get(), &QNetworkReply::finished);
            return finished.wait(10000) && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 201;
        };
        QVERIFY(insert({{QStringLiteral("user_id"), uid},
                        {QStringLiteral("content"), QStringLiteral("ENC2:bogus")},
                        {QStringLiteral("content_type"), QStringLiteral("text/plain")},
                        {QStringLiteral("device_source"), QStringLiteral("\x1b]0;owned\x07\x1b[2J\u009b31m")}}));
        QVERIFY(insert({{QStringLiteral("user_id"), uid},
                        {QStringLiteral("content"), QStringLiteral("ENC2:bogus")},
                        {QStringLiteral("content_type"), QJsonValue::Null},
                        {QStringLiteral("device_source"), QStringLiteral("Null type")}}));

        const Run listed = cli({QStringLiteral("history")});
        QCOMPARE(listed.exitCode, 0);
        // One line per row: neither the control characters nor the null type may add, split or
        // drop a line.
        QCOMPARE(listed.out.count('\n'), 2);
        for (const char control : {'\x1b', '\x07'}) QVERIFY(!listed.out.contains(control));
        // Checked on decoded text because U+009B is two bytes in UTF-8.
        QVERIFY(!QString::fromUtf8(listed.out).contains(QChar(0x9b)));
        // The escapes stay visible as plain characters, a backslash followed by x1b, instead of
        // vanishing.
        QVERIFY(listed.out.contains("\\x1b]0;owned\\x07"));
        QCOMPARE(listed.out.count("[unreadable"), 2);
        const Run asJson = cli({QStringLiteral("history"), QStringLiteral("--json")});
        QCOMPARE(asJson.exitCode, 0);
        const QJsonArray items = QJsonDocument::fromJson(asJson.out).array();
        QCOMPARE(items.size(), 2);
        for (const QJsonValue& item : items) QVERIFY(item.toObject().value(QStringLiteral("unreadable")).toBool());
    }

    // Three answers that don't end in reasonable size or time: a huge announced length, a huge
    // body without a length, and a tiny body sent very slowly.
    void hostileServerCannotExhaustOrHold_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::newRow("300 MB declared") << QByteArray("declared");
        QTest::newRow("300 MB streamed") << QByteArray("streamed");
        QTest::newRow("a byte every 2 s") << QByteArray("trickle");
    }

    void hostileServerCannotExhaustOrHold()
    {
        QFETCH(QByteArray, mode);
        // Signed in (by the test above) with a token that needs no refresh, so the listing
        // goes straight to this server.
        QTcpServer hostile;
        QVERIFY(hostile.listen(QHostAddress::LocalHost));
        qint64 written = 0;
        // Equals the Content-Length of the "declared" answer, so both large modes offer about the
        // same amount.
        const qint64 bound = 300LL * 1000 * 1000;
        connect(&hostile, &QTcpServer::newConnection, this, [&] {
            QTcpSocket* socket = hostile.nextPendingConnection();
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
                socket->readAll();
                // readyRead can come several times for one request; the property keeps it to one
                // answer per connection.
                if (socket->property("answered").toBool()) return;
                socket->setProperty("answered", true);
                if (mode == "trickle") {
                    // Announces 1000 bytes but sends only "[" and then spaces, which is valid JSON
                    // so far, so the parser has no reason to stop.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n[");
                    auto* timer = new QTimer(socket);
                    connect(timer, &QTimer::timeout, socket, [socket, timer] {
                        socket->write(" ");
                        // The count is tested before it is raised, so the timer stops at tick 62,
                        // after about 124 seconds. That outlasts the 100 second wait below, so the
                        // client has to give up by itself.
                        if (timer->property("n").toInt() > 60) timer->stop();
                        timer->setProperty("n", timer->property("n").toInt() + 1);
                    });
                    timer->start(2000);
                    return;
                }
                socket->write(
                    mode == "declared"
                        ? "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 300000000\r\n\r\n["
                        : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n[");
                // Tops up the socket until 4 MiB are waiting and runs again on each bytesWritten,
                // so the data follows the client's pace instead of piling up in this process.
                auto pump = [&, socket] {
                    const QByteArray chunk(1024 * 1024, ' ');
                    while (socket->state() == QAbstractSocket::ConnectedState
                           && socket->bytesToWrite() < 4 * chunk.size() && written < bound) {
                        socket->write(chunk);
                        // Counts what was queued, not what arrived. A client that took everything
                        // would bring this to 287 chunks, 300941312 bytes, which is past the bound
                        // and fails the check at the end.
                        written += chunk.size();
                    }
                };
                connect(socket, &QTcpSocket::bytesWritten, socket, pump);
                pump();
            });
        });
        // Not run through cli(), which blocks until the program exits: the server lives in this
        // thread and needs the event loop to answer.
        QProcess process;
        process.start(QStringLiteral(TROV_BINARY_DIR "/src/trov-cli/trov-cli"),
                      {QStringLiteral("--url"), QStringLiteral("http://127.0.0.1:%1").arg(hostile.serverPort()),
                       QStringLiteral("--key"), m_server.anonKey(), QStringLiteral("history")});
        QVERIFY(process.waitForStarted(10000));
        process.closeWriteChannel();
        QElapsedTimer clock;
        clock.start();
        // Handles events while it waits, which is what drives the server above.
        QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 100000);
        QVERIFY(process.exitCode() != 0);
        // The client gives up past its 64 MiB bound instead of taking the whole answer; the
        // network thread and the sockets on both sides have read some way ahead by then.
        QVERIFY2(written < bound, qPrintable(QString::number(written)));
        qInfo("%s: refused after %lld ms, %lld bytes offered", mode.constData(), clock.elapsed(), written);
    }

private:
    // Runs one command to its end, with the fixture's address and key put in front of the
    // arguments. It blocks, so it suits only servers outside this thread.
    Run cli(QStringList arguments, const QByteArray& input = {})
    {
        if (!arguments.contains(QStringLiteral("--url")) && arguments.value(0) != QLatin1String("--key-file")) {
            // Prepending runs backwards, so "login X" becomes "--url U --key K login X".
            arguments.prepend(m_server.anonKey());
            arguments.prepend(QStringLiteral("--key"));
            arguments.prepend(m_server.url());
            arguments.prepend(QStringLiteral("--url"));
        } else if (arguments.value(0) == QLatin1String("--key-file")) {
            // Gives the same order with the key file option after the server options: "--url U
            // --key K --key-file F history".
            arguments =
                QStringList{QStringLiteral("--url"), m_server.url(), QStringLiteral("--key"), m_server.anonKey()}
                + arguments;
        }
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TROV_SERVICE_URL"), m_server.serviceUrl());
        // Removed so that settings in the developer's own environment can't take part in the run.
        environment.remove(QStringLiteral("SUPABASE_URL"));
        environment.remove(QStringLiteral("SUPABASE_ANON_KEY"));
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(TROV_BINARY_DIR "/src/trov-cli/trov-cli"), arguments);
        if (!process.waitForStarted(10000)) return {};
        process.write(input);
        // Ends standard input even when nothing was written, so a command that reads it doesn't
        // wait for more.
        process.closeWriteChannel();
        if (!process.waitForFinished(30000)) return {};
        return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
    }

    // One server for the whole run; each test signs in with its own address, which keeps their
    // rows apart.
    TrovServerFixture m_server;
    // Holds the key file and attachments, and is deleted with the test object.
    QTemporaryDir m_files;
};

// Needs an event loop for sockets and processes but no display, hence the variant without a GUI.
QTEST_GUILESS_MAIN(CliTest)
#include "tst_cli.moc"
