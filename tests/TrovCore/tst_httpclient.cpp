/*
 * Sends requests with HttpClient, through HttpExchange::send, to a real server on a loopback port,
 * and compares status, body and transport error with what each case expects. ScriptedServer
 * gathers the bytes of a connection into whole requests and answers each with the next Step of one
 * script, which its connections share. The server's counts of connections and requests show
 * whether the client kept a connection, opened another or sent a request again. For TLS,
 * selfSigned makes a certificate in memory and the same server runs on a QSslServer. Client and
 * server live on the test's thread, so neither gets further unless the event loop runs.
 */
#include "AwaitTask.h"
#include "TrovCore/HttpClient.h"
#include "TrovCore/HttpExchange.h"

#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

// What the server does with one request it has read.
struct Step {
    QByteArray answer; // written in pieces of `piece` bytes, one piece per event-loop turn
    // With close, the connection ends after the last piece. The close is disconnectFromHost, which
    // first sends what is still waiting to be written, so the answer is not cut off.
    enum class After { keep, close } after = After::keep;
};

Step answer(QByteArray bytes, Step::After after = Step::After::keep) { return {std::move(bytes), after}; }
// Reads the request and closes the connection without a byte of answer, as a server does that
// gives up on a kept connection just as a request arrives.
Step hangUp() { return {{}, Step::After::close}; }

// A real HTTP server on a loopback port that answers each request it reads, on whichever
// connection, with the next step of its script; it counts connections and requests.
class ScriptedServer : public QObject {
public:
    // The listener must already be listening and now belongs to this object. It may be a
    // QSslServer, since only the QTcpServer interface is used. A piece of 0 or less sends each
    // answer in one write.
    ScriptedServer(QTcpServer* listener, QList<Step> steps, int piece)
        : m_listener(listener)
        , m_steps(std::move(steps))
        , m_piece(piece)
    {
        m_listener->setParent(this);
        // This signal comes once a connection is in the pending queue. A QSslServer queues a
        // connection only after its handshake, so a refused handshake does not count as a
        // connection.
        connect(m_listener, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = m_listener->nextPendingConnection()) {
                ++connections;
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QIODevice::readyRead, socket, [this, socket] { read(socket); });
                // Bytes that came in before readyRead was connected raise no new signal; without
                // this call such a request could wait forever. With nothing to read the call does
                // nothing.
                read(socket);
            }
        });
    }

    quint16 port() const { return m_listener->serverPort(); }

    int connections = 0;
    // Whole requests in order of arrival over all connections: head, blank line and body. A
    // request that is hung up on is counted too.
    QByteArrayList requests;

private:
    // A request may arrive in several parts, and one read may hold several requests. The loop
    // takes out the complete ones; the unfinished rest stays in a property of the socket, so
    // connections do not mix their bytes.
    void read(QTcpSocket* socket)
    {
        QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
        while (true) {
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0) break;
            const QByteArray head = buffer.left(end);
            qsizetype length = 0;
            for (const QByteArray& line : head.split('\n')) {
                // The name with its colon is 15 characters long. "Content-Length: 7\r" leaves "
                // 7\r", and trimmed() drops the space and the \r that splitting at \n left behind.
                // Without such a line the length stays 0.
                if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
            }
            // The body is not all here yet. The buffer is left as it is, and the head is parsed
            // again when more bytes come.
            if (buffer.size() < end + 4 + length) break;
            requests.append(buffer.left(end + 4 + length));
            buffer.remove(0, end + 4 + length);
            // When the script has run out, a further request gets a hang-up, so a request too many
            // ends in an error instead of a wait for the timeout.
            respond(socket, m_steps.isEmpty() ? hangUp() : m_steps.takeFirst());
        }
        socket->setProperty("buffer", buffer);
    }

    void respond(QTcpSocket* socket, Step step)
    {
        // An answer that fits in one piece needs no timer. The empty answer of hangUp() also goes
        // this way and closes at once.
        if (m_piece <= 0 || step.answer.size() <= m_piece) {
            socket->write(step.answer);
            if (step.after == Step::After::close) socket->disconnectFromHost();
            return;
        }
        // The lambda's own copies are const, so the part still to be sent sits behind a shared
        // pointer, where each timeout can shorten it.
        auto pieces = std::make_shared<QByteArray>(step.answer);
        // As a child of the socket the timer dies with it, so no timeout writes to a deleted
        // socket when the client leaves early.
        auto* timer = new QTimer(socket);
        connect(timer, &QTimer::timeout, socket, [socket, timer, pieces, step, this] {
            socket->write(pieces->left(m_piece));
            // Hands the piece to the system now, instead of letting it gather with the next ones
            // in Qt's write buffer.
            socket->flush();
            pieces->remove(0, m_piece);
            if (!pieces->isEmpty()) return;
            timer->deleteLater();
            if (step.after == Step::After::close) socket->disconnectFromHost();
        });
        timer->start(1);
    }

    QTcpServer* m_listener;
    QList<Step> m_steps;
    int m_piece;
};

// A self-signed certificate for "localhost" and 127.0.0.1, with its key.
struct Identity {
    QSslCertificate certificate;
    QSslKey key;
};

// Builds the certificate with OpenSSL and passes it to Qt as DER and the key as PEM. Qt works on
// copies of the bytes, so the OpenSSL objects are freed before returning. tls() checks that
// neither result is null.
Identity selfSigned()
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x509 = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    // Valid from an hour before now until an hour after, so the present moment lies well inside.
    X509_gmtime_adj(X509_getm_notBefore(x509), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
    X509_set_pubkey(x509, key);
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    // Issuer and subject are the same name, and the key signs its own certificate; that makes it
    // self-signed.
    X509_set_issuer_name(x509, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, x509, x509, nullptr, nullptr, 0);
    // The client compares the host in the URL with the alternative names. CA:TRUE lets the
    // certificate stand as an authority once it is added to the trusted ones.
    for (const auto& [nid, value] :
         {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}, std::pair{NID_basic_constraints, "CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        // X509_add_ext stores a copy, so the extension is still ours to free.
        X509_add_ext(x509, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // The signature covers all the fields above, so signing comes last.
    X509_sign(x509, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int certificateSize = i2d_X509(x509, &der);
    Identity identity;
    identity.certificate = QSslCertificate(QByteArray(reinterpret_cast<const char*>(der), certificateSize), QSsl::Der);
    OPENSSL_free(der);
    BIO* pem = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(pem, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* text = nullptr;
    // This points into the BIO's own memory; the key has to be copied out before BIO_free.
    const long keySize = BIO_get_mem_data(pem, &text);
    identity.key = QSslKey(QByteArray(text, keySize), QSsl::Ec, QSsl::Pem);
    BIO_free(pem);
    X509_free(x509);
    EVP_PKEY_free(key);
    return identity;
}

// Each extra field must bring its own \r\n, as in "Connection: close\r\n"; the \r\n after the
// fields is the blank line that ends the head. ok("one") gives Content-Length: 3.
QByteArray ok(const QByteArray& body, const QByteArray& fields = {})
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + fields + "\r\n" + body;
}

} // namespace

// Lets the script travel as a test data column, which QtTest looks up by its meta type.
Q_DECLARE_METATYPE(QList<Step>)

class HttpClientTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void exchanges_data()
    {
        QTest::addColumn<QByteArrayList>("verbs");
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<int>("piece");   // the server writes this many bytes at a time (0: at once)
        QTest::addColumn<int>("pauseMs"); // between the requests
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<QByteArrayList>("bodies");
        QTest::addColumn<int>("connections");
        QTest::addColumn<int>("requestsSeen");
        QTest::addColumn<int>("lastError"); // transport error of the last exchange

        const QByteArrayList three{"GET", "GET", "GET"};
        // Chunks of 5, 1 and 7 bytes make "hello", "," and " chunks", together "hello, chunks".
        // The note after the size and the trailer field are not part of the body, and the trailer
        // must be read to its end before the connection can carry another answer.
        const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "5;note=x\r\nhello\r\n1\r\n,\r\n7\r\n chunks\r\n0\r\nX-Trailer: 1\r\n\r\n";
        QTest::newRow("kept connection carries every request")
            << three << QList<Step>{answer(ok("one")), answer(ok("two")), answer(ok("three"))} << 0 << 0
            << QList<int>{200, 200, 200} << QByteArrayList{"one", "two", "three"} << 1 << 3 << 0;
        QTest::newRow("chunked answers, read as they trickle in, keep the connection")
            << QByteArrayList{"GET", "GET"} << QList<Step>{answer(chunked), answer(chunked)} << 3 << 0
            << QList<int>{200, 200} << QByteArrayList{"hello, chunks", "hello, chunks"} << 1 << 2 << 0;
        // The 200 ms pause gives the client time to notice the close, so the POST starts on a new
        // connection and is not lost on the old one.
        QTest::newRow("closed by the server between requests")
            << QByteArrayList{"GET", "POST"} << QList<Step>{answer(ok("one"), Step::After::close), answer(ok("two"))}
            << 0 << 200 << QList<int>{200, 200} << QByteArrayList{"one", "two"} << 2 << 2 << 0;
        // Without a pause the close may not have been noticed yet; the header alone has to keep
        // the client from using this connection again.
        QTest::newRow("told to close") << QByteArrayList{"GET", "GET"}
                                       << QList<Step>{answer(ok("one", "Connection: close\r\n"), Step::After::close),
                                                      answer(ok("two"))}
                                       << 0 << 0 << QList<int>{200, 200} << QByteArrayList{"one", "two"} << 2 << 2 << 0;
        // Three requests for two calls: the first GET, the second one that is hung up on, and its
        // repeat on a new connection, which takes the third step.
        QTest::newRow("hung up on a kept connection: a GET is sent again")
            << QByteArrayList{"GET", "GET"} << QList<Step>{answer(ok("one")), hangUp(), answer(ok("two"))} << 0 << 0
            << QList<int>{200, 200} << QByteArrayList{"one", "two"} << 2 << 3 << 0;
        // The server may have acted on a POST before closing, so repeating it could do the work
        // twice. The third step stays unused, and the call reports the closed connection.
        QTest::newRow("hung up on a kept connection: a POST is not")
            << QByteArrayList{"GET", "POST"} << QList<Step>{answer(ok("one")), hangUp(), answer(ok("two"))} << 0 << 0
            << QList<int>{200, -1} << QByteArrayList{"one", ""} << 1 << 2 << int(QNetworkReply::RemoteHostClosedError);
        // The second step would answer a repeat with 200, so the status -1 and the single request
        // show that there was none.
        QTest::newRow("hung up on a fresh connection: not sent again")
            << QByteArrayList{"GET"} << QList<Step>{hangUp(), answer(ok("two"))} << 0 << 0 << QList<int>{-1}
            << QByteArrayList{""} << 1 << 1 << int(QNetworkReply::RemoteHostClosedError);
        // The final answer has no length, so only the close marks the end of its body. The 100
        // answer before it must be skipped, with both heads arriving 4 bytes at a time.
        QTest::newRow("body until the connection ends, after an interim answer")
            << QByteArrayList{"GET", "GET"}
            << QList<Step>{answer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\n\r\nto the end", Step::After::close),
                           answer(ok("next"))}
            << 4 << 0 << QList<int>{200, 200} << QByteArrayList{"to the end", "next"} << 2 << 2 << 0;
        QTest::newRow("redirect returned as it is")
            << QByteArrayList{"GET"}
            << QList<Step>{answer("HTTP/1.1 303 See Other\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n")} << 0 << 0
            << QList<int>{303} << QByteArrayList{""} << 1 << 1 << 0;
        QTest::newRow("garbage instead of an answer")
            << QByteArrayList{"GET"} << QList<Step>{answer("SSH-2.0-OpenSSH_9.2\r\n")} << 0 << 0 << QList<int>{-1}
            << QByteArrayList{""} << 1 << 1 << int(QNetworkReply::ProtocolFailure);
        QTest::newRow("garbage chunk size")
            << QByteArrayList{"GET"}
            << QList<Step>{answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n")} << 0
            << 0 << QList<int>{-1} << QByteArrayList{""} << 1 << 1 << int(QNetworkReply::ProtocolFailure);
        QTest::newRow("conflicting lengths")
            << QByteArrayList{"GET"}
            << QList<Step>{answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd")} << 0 << 0
            << QList<int>{-1} << QByteArrayList{""} << 1 << 1 << int(QNetworkReply::ProtocolFailure);
        // The chunk promises 5 bytes and 3 arrive. The partial "hel" is not handed out as a body.
        QTest::newRow("chunked answer cut short")
            << QByteArrayList{"GET"}
            << QList<Step>{answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", Step::After::close)}
            << 0 << 0 << QList<int>{-1} << QByteArrayList{""} << 1 << 1 << int(QNetworkReply::RemoteHostClosedError);
    }

    void exchanges()
    {
        QFETCH(QByteArrayList, verbs);
        QFETCH(QList<Step>, steps);
        QFETCH(int, piece);
        QFETCH(int, pauseMs);
        QFETCH(QList<int>, statuses);
        QFETCH(QByteArrayList, bodies);
        QFETCH(int, connections);
        QFETCH(int, requestsSeen);
        QFETCH(int, lastError);

        auto* listener = new QTcpServer;
        QVERIFY(listener->listen(QHostAddress::LocalHost));
        ScriptedServer server(listener, steps, piece);
        HttpClient client;
        HttpResponse last;
        for (qsizetype i = 0; i < verbs.size(); ++i) {
            if (i > 0 && pauseMs > 0) QTest::qWait(pauseMs);
            HttpRequest request(
                QUrl(QStringLiteral("http://127.0.0.1:%1/rest/v1/devices?select=id").arg(server.port())));
            request.setHeader("Accept", "application/json");
            const QByteArray body = verbs[i] == "POST" ? QByteArray("{\"n\":1}") : QByteArray();
            last = awaitTask(HttpExchange::send(&client, request, verbs[i], body, std::chrono::seconds(5)));
            QCOMPARE(last.status, statuses[i]);
            QCOMPARE(last.body, bodies[i]);
        }
        // Only the last exchange has its transport error compared, so a row that expects a failure
        // puts it last.
        QCOMPARE(int(last.transportError), lastError);
        QCOMPARE(server.connections, connections);
        QCOMPARE(server.requests.size(), requestsSeen);
        const QByteArray first = server.requests.value(0);
        QVERIFY2(first.startsWith(verbs[0] + " /rest/v1/devices?select=id HTTP/1.1\r\n"), first.constData());
        QVERIFY(first.contains("\r\nHost: 127.0.0.1:" + QByteArray::number(server.port()) + "\r\n"));
        QVERIFY(first.contains("\r\nAccept: application/json\r\n"));
    }

    // An unused kept connection is closed after a while, by the client, not left to the server.
    void idleConnectionIsClosed()
    {
        auto* listener = new QTcpServer;
        QVERIFY(listener->listen(QHostAddress::LocalHost));
        ScriptedServer server(listener, {answer(ok("one"))}, 0);
        HttpClient client;
        // The lifetime is well above the 500 ms wait, so the first check finds the connection
        // still kept. The server never closes it by itself, so the later drop to 0 is the client's
        // doing.
        client.setIdleLifetime(std::chrono::milliseconds(1500));
        const HttpResponse response = awaitTask(HttpExchange::send(
            &client, HttpRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server.port()))), "GET"));
        QCOMPARE(response.status, 200);
        QCOMPARE(client.idleConnections(), 1);
        QTest::qWait(500);
        QCOMPARE(client.idleConnections(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(client.idleConnections(), 0, 5000);
    }

    void tls_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("error");
        QTest::newRow("certificate of a trusted authority") << true << 200 << int(QNetworkReply::NoError);
        QTest::newRow("self-signed certificate") << false << -1 << int(QNetworkReply::SslHandshakeFailedError);
    }

    void tls()
    {
        QFETCH(bool, trusted);
        QFETCH(int, status);
        QFETCH(int, error);
        if (!QSslSocket::supportsSsl()) QSKIP("no TLS backend");
        const Identity identity = selfSigned();
        QVERIFY(!identity.certificate.isNull() && !identity.key.isNull());
        auto* listener = new QSslServer;
        QSslConfiguration serverSide = QSslConfiguration::defaultConfiguration();
        serverSide.setLocalCertificate(identity.certificate);
        serverSide.setPrivateKey(identity.key);
        listener->setSslConfiguration(serverSide);
        QVERIFY(listener->listen(QHostAddress::LocalHost));
        ScriptedServer server(listener, {answer(ok("secret")), answer(ok("again"))}, 0);

        // The default configuration holds for the whole process, so the old one is kept to be put
        // back.
        const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
        if (trusted) {
            QSslConfiguration trusting = original;
            trusting.addCaCertificate(identity.certificate);
            QSslConfiguration::setDefaultConfiguration(trusting);
        }
        HttpClient client;
        const QUrl url(QStringLiteral("https://localhost:%1/").arg(server.port()));
        const HttpResponse first = awaitTask(HttpExchange::send(&client, HttpRequest(url), "GET"));
        const HttpResponse second = awaitTask(HttpExchange::send(&client, HttpRequest(url), "GET"));
        // Restored before the comparisons: a failed QCOMPARE leaves the function at once and would
        // leave the certificate trusted for later tests.
        QSslConfiguration::setDefaultConfiguration(original);
        QCOMPARE(first.status, status);
        QCOMPARE(int(first.transportError), error);
        QCOMPARE(second.status, status);
        if (trusted) {
            QCOMPARE(first.body, QByteArray("secret"));
            QCOMPARE(second.body, QByteArray("again"));
            // Both requests went over one connection, so TLS connections are kept for reuse as
            // well.
            QCOMPARE(server.connections, 1);
        } else {
            // The client gave up during the handshake, before any request reached a server it
            // could not verify.
            QVERIFY(server.requests.isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(HttpClientTest)
#include "tst_httpclient.moc"
