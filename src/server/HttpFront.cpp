/*
 * Accepts TCP connections, reads HTTP requests from them and writes the answers, or passes a
 * connection on to the websocket server when an upgrade is accepted. HttpFront counts connections
 * and gives each admitted socket an HttpConnection, which moves from head to body, serving and
 * writing, then back to head or to closing. The admit callback judges a request before its body is
 * read; serve gets it afterwards and answers through an HttpResponder, at once or later. A refusal
 * can come at any step before serving and ends the connection after a short drain. The socket owns
 * its HttpConnection, so the two go together unless an upgrade parts them.
 */
#include "HttpFront.h"

#include "HttpWire.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Files go out in pieces of this size, and no further piece is added while four or more pieces'
// worth, 256 KiB, waits in the socket.
constexpr qint64 fileChunk = 64 * 1024;
constexpr qint64 drainBytes = 4 * 1024 * 1024; // read and dropped after a refusal before closing
// Started with the refusal and not renewed by what the client sends, so a drain cannot last
// longer.
constexpr int drainMs = 2000;

// A websocket sends straight to the kernel while nothing of it waits in Qt's write buffer.
// Qt's buffered socket copies every write into a 32 KiB block and keeps that block for the
// socket's lifetime; over 10,000 mostly idle websockets that was most of the server's memory.
// Only what the kernel does not take goes through Qt's buffer, which keeps the order.
class ServerSocket final : public QTcpSocket {
public:
    using QTcpSocket::QTcpSocket;
    // Off while the connection speaks HTTP; HttpFront::upgrade turns it on.
    void sendDirectly() { m_direct = true; }

protected:
    qint64 writeData(const char* data, qint64 size) override
    {
        // Bytes already in Qt's buffer must leave first, so a direct send is allowed only when it
        // is empty.
        if (!m_direct || size <= 0 || state() != ConnectedState || bytesToWrite() > 0)
            return QTcpSocket::writeData(data, size);
        // MSG_DONTWAIT keeps the event loop from blocking, and MSG_NOSIGNAL turns a closed peer
        // into an error instead of SIGPIPE.
        const ssize_t sent = ::send(int(socketDescriptor()), data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        // Kernel full, or the connection failing: Qt's own path buffers it or reports the error.
        if (sent <= 0) return QTcpSocket::writeData(data, size);
        reportSentLater(sent);
        if (sent == size) return size;
        // If the kernel takes 600 of 1,000 bytes, the other 400 go to Qt's buffer and the caller
        // is told 1,000. Should Qt fail on the rest, the 600 already sent still have to be
        // reported.
        const qint64 rest = QTcpSocket::writeData(data + sent, size - sent);
        return rest < 0 ? sent : sent + rest;
    }

private:
    // bytesWritten as Qt's own path gives it: later, from the event loop, never from inside write().
    void reportSentLater(qint64 sent)
    {
        // One queued call covers every direct send until it runs: 100 and then 50 bytes give a
        // single signal for 150.
        if (m_unreported == 0)
            QMetaObject::invokeMethod(this, [this] {
                // Zeroed before the signal goes out, so a slot that writes again queues a new
                // report instead of adding to this one.
                if (const qint64 reported = std::exchange(m_unreported, 0)) Q_EMIT bytesWritten(reported);
            }, Qt::QueuedConnection);
        m_unreported += sent;
    }

    bool m_direct = false;
    // Not zero means a report is already queued.
    qint64 m_unreported = 0;
};

class ServerTcp final : public QTcpServer {
public:
    using QTcpServer::QTcpServer;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        // Sockets are made here so that each one is a ServerSocket, which the cast in
        // HttpFront::upgrade relies on.
        auto* socket = new ServerSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            ::close(int(descriptor));
            return;
        }
        addPendingConnection(socket);
    }
};

// A status not listed gets a filler word; clients go by the number.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// An IPv4 client on an IPv6 socket appears as a mapped address. Turning it back gives one spelling
// for the per-client count and the comparison with trustedProxies.
QString clientOf(const QTcpSocket* socket)
{
    QHostAddress address = socket->peerAddress();
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped) address = QHostAddress(v4);
    return address.toString();
}

HttpReply plainError(int status, const char* message)
{
    return HttpReply::json(status, QJsonObject{{QStringLiteral("message"), QLatin1String(message)}});
}

} // namespace

// One accepted TCP connection while it speaks HTTP. Lives as a child of its socket.
class HttpConnection : public QObject {
public:
    HttpConnection(HttpFront& front, QTcpSocket* socket, QString client);

    void send(const HttpReply& reply);
    // Stays true between requests; it tells whether the connection can still carry data, not
    // whether a reply is due.
    bool alive() const { return m_state != State::Gone && m_socket->state() == QAbstractSocket::ConnectedState; }

private:
    // Head waits for or reads a request head, Body its body. Serving waits for the reply, which
    // send accepts in no other state. Writing passes the reply to the socket, Draining drops input
    // after a refusal, and Gone makes late signals and replies do nothing.
    enum class State { Head, Body, Serving, Writing, Draining, Gone };

    void onReadable();
    void readHead();
    void startRequest(const QByteArray& head, QByteArray rest);
    void readBody(QByteArray data);
    bool takeBody(const char* data, qint64 size);
    void finishBody();
    void refuse(const HttpReply& reply);
    void writeFileChunks();
    void afterReply();
    void onTimeout();
    void armHeadDeadline();
    void close();

    HttpFront& m_front;
    QTcpSocket* m_socket;
    QString m_client;
    State m_state = State::Head;
    QByteArray m_buffer; // head bytes, then chunk framing
    QTimer m_timer;
    // While set, bytes read from the socket can still be put back. It must be ended by a commit or
    // a rollback before the body is read.
    bool m_inTransaction = false;

    HttpRequest m_request;
    HttpAdmission m_admission;
    // Kept until the reply is sent, since the request names this file; resetting it deletes the
    // file.
    std::unique_ptr<QTemporaryFile> m_spool;
    // Counts body bytes without chunk framing, for the check against maxBody.
    qint64 m_bodyReceived = 0;
    qint64 m_bodyRemaining = 0; // with Content-Length
    bool m_chunked = false;
    HttpWire::ChunkedDecoder m_chunks;
    bool m_closeAfter = false;
    // A HEAD request gets the headers and length of the full answer but no body.
    bool m_isHead = false;

    // Set only while file content is still to be written; bytesWritten then fetches the next
    // pieces.
    std::unique_ptr<QFile> m_replyFile;
    qint64 m_drained = 0;
};

HttpConnection::HttpConnection(HttpFront& front, QTcpSocket* socket, QString client)
    : QObject(socket)
    , m_front(front)
    , m_socket(socket)
    , m_client(std::move(client))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &HttpConnection::onTimeout);
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadable);
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this] {
        if (m_state == State::Writing && m_replyFile) writeFileChunks();
    });
    // Deleting the socket takes this object with it, so it is put off until the signal has been
    // handled.
    connect(m_socket, &QTcpSocket::disconnected, this, [this] {
        m_state = State::Gone;
        m_timer.stop();
        m_socket->deleteLater();
    });
    // A new connection has as long to send its first head as a request has to finish one.
    m_timer.start(m_front.limits().headTimeoutMs);
    // Bytes that came before readyRead was connected raise no new signal. They are read from the
    // event loop, once construction is over.
    if (m_socket->bytesAvailable()) QTimer::singleShot(0, this, &HttpConnection::onReadable);
}

void HttpConnection::close()
{
    // The state changes first, so signals raised while disconnecting find nothing to do.
    // disconnectFromHost still sends what is buffered.
    m_state = State::Gone;
    m_timer.stop();
    m_socket->disconnectFromHost();
}

// Called at the first bytes of a head and not for later ones, so a head that trickles in must
// still be complete within this time.
void HttpConnection::armHeadDeadline() { m_timer.start(m_front.limits().headTimeoutMs); }

// One timer serves every deadline, and the state tells which one ran out. It is stopped while a
// request is served and its reply written.
void HttpConnection::onTimeout()
{
    switch (m_state) {
    case State::Head:
        if (m_buffer.isEmpty() && m_socket->bytesAvailable() == 0 && !m_inTransaction) {
            close(); // idle keep-alive connection, or one that never said anything
            return;
        }
        refuse(plainError(408, "Request header timeout"));
        return;
    case State::Body: refuse(plainError(408, "Request body timeout")); return;
    case State::Draining:
        m_state = State::Gone;
        m_socket->abort();
        return;
    default: return;
    }
}

// Also called without a signal, from queued calls and from refuse, so it goes by the state alone.
void HttpConnection::onReadable()
{
    if (m_state == State::Head) {
        readHead();
    } else if (m_state == State::Body) {
        readBody(m_socket->readAll());
    } else if (m_state == State::Draining) {
        const QByteArray dropped = m_socket->readAll();
        m_drained += dropped.size();
        if (m_drained > drainBytes) {
            m_state = State::Gone;
            m_socket->abort();
        }
    }
    // Serving and Writing: further bytes wait in the socket (its read buffer is bounded).
}

void HttpConnection::readHead()
{
    const HttpLimits& limits = m_front.limits();
    if (m_buffer.isEmpty() && !m_inTransaction) {
        if (m_socket->bytesAvailable() == 0) return;
        // The head is read inside a transaction so a websocket upgrade can hand the
        // untouched bytes to the websocket side.
        m_socket->startTransaction();
        m_inTransaction = true;
        armHeadDeadline();
    }
    // With a limit of 8,000 the buffer grows to at most 8,004 bytes: a head of 8,000 still fits
    // with its closing blank line, while 8,001 bytes without one are refused.
    m_buffer += m_socket->read(limits.headBytes + 4 - m_buffer.size());
    const qsizetype end = m_buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_buffer.size() > limits.headBytes) refuse(plainError(431, "Request header fields too large"));
        return;
    }
    // For "GET / HTTP/1.1" and a blank line, the end is found at 14: the head is the first 16
    // bytes and the rest starts at 18.
    const QByteArray head = m_buffer.left(end + 2); // every line with its CRLF
    QByteArray rest = m_buffer.mid(end + 4);
    // Emptied because the body uses the same buffer for chunk framing or for bytes beyond its end.
    m_buffer.clear();
    startRequest(head, std::move(rest));
}

void HttpConnection::startRequest(const QByteArray& head, QByteArray rest)
{
    const HttpLimits& limits = m_front.limits();
    // The object serves one request after another, so nothing of the last one may carry over.
    m_admission = HttpAdmission{};
    m_spool.reset();
    m_bodyReceived = 0;
    m_bodyRemaining = 0;
    m_chunked = false;
    m_chunks = {};
    m_closeAfter = false;

    HttpWire::Head parsed;
    const auto malformed = HttpWire::parseHead(head, limits.headerCount, parsed);
    m_request = parsed.request;
    m_request.client = m_client;
    if (limits.trustedProxies.contains(m_client)) {
        const QByteArray forwarded = m_request.header("x-forwarded-for");
        // A proxy appends the address it saw, so only the last entry is its own word: "first,
        // second" gives "second". Without a comma the whole value is used, and without the header
        // the proxy's own address stays.
        const QByteArray last = forwarded.mid(forwarded.lastIndexOf(',') + 1).trimmed();
        if (!last.isEmpty()) m_request.client = QString::fromLatin1(last);
    }
    // Set before the first possible refusal, which needs it to leave out the body.
    m_isHead = m_request.method == "HEAD";
    if (malformed) return refuse(plainError(malformed->status, malformed->message));
    const QByteArray connection = m_request.header("connection").toLower();
    // HTTP/1.0 closes unless the client asks for keep-alive; HTTP/1.1 stays open unless it asks
    // for close.
    m_closeAfter = parsed.http10 ? !connection.contains("keep-alive") : connection.contains("close");

    const bool upgrade =
        m_request.method == "GET" && m_request.header("upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
    if (upgrade && m_front.acceptUpgrade && m_front.acceptUpgrade(m_request)) {
        // Puts the whole head back, because the websocket server reads the handshake itself. An
        // upgrade that is not accepted goes on below as an ordinary request.
        m_socket->rollbackTransaction();
        m_inTransaction = false;
        m_timer.stop();
        m_state = State::Gone;
        m_front.upgrade(this, m_socket);
        return;
    }
    // The head is used up from here on; body bytes read along with it live in `rest`.
    m_socket->commitTransaction();
    m_inTransaction = false;

    const auto framing = HttpWire::framing(parsed);
    if (const auto* refusal = std::get_if<HttpWire::Refusal>(&framing))
        return refuse(plainError(refusal->status, refusal->message));
    m_chunked = std::get<HttpWire::Framing>(framing).chunked;
    m_bodyRemaining = std::get<HttpWire::Framing>(framing).length;

    // Decided on the head alone, so a refused request costs neither memory nor disk for its body.
    m_admission = m_front.admit ? m_front.admit(m_request) : HttpAdmission{};
    if (m_admission.refusal) return refuse(*m_admission.refusal);
    // A declared length is judged before any of the body is stored. A chunked body has none, so
    // takeBody checks it as it arrives. Status 200 in tooLarge counts as not set and gives the
    // plain 413.
    if (!m_chunked && m_bodyRemaining > m_admission.maxBody)
        return refuse(m_admission.tooLarge.status == 200 ? plainError(413, "Payload too large") : m_admission.tooLarge);
    const bool hasBody = m_chunked || m_bodyRemaining > 0;
    if (hasBody && !m_admission.spoolFolder.isEmpty()) {
        m_spool = std::make_unique<QTemporaryFile>(m_admission.spoolFolder + QStringLiteral("/upload-XXXXXX"));
        if (!m_spool->open()) return refuse(plainError(500, "Cannot store the request body"));
    }
    // Such a client holds its body back until told to go on; if part of it is already here, there
    // is no need to.
    if (hasBody && m_request.header("expect").compare("100-continue", Qt::CaseInsensitive) == 0 && rest.isEmpty())
        m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    m_state = State::Body;
    m_timer.start(limits.bodyStallMs);
    // A request without a body takes this way too: nothing is taken, nothing remains, and readBody
    // goes straight to finishBody.
    readBody(std::move(rest) + m_socket->readAll());
}

// False means the request has been refused and the state is no longer Body, so the caller must
// stop at once.
bool HttpConnection::takeBody(const char* data, qint64 size)
{
    if (size <= 0) return true;
    // Added before the check: with a limit of 1,000 and 900 received, a piece of 200 is refused
    // and none of it stored.
    m_bodyReceived += size;
    if (m_bodyReceived > m_admission.maxBody) {
        refuse(m_admission.tooLarge.status == 200 ? plainError(413, "Payload too large") : m_admission.tooLarge);
        return false;
    }
    if (m_spool) {
        if (m_spool->write(data, size) != size) {
            refuse(plainError(500, "Cannot store the request body"));
            return false;
        }
    } else {
        m_request.body.append(data, size);
    }
    return true;
}

void HttpConnection::readBody(QByteArray data)
{
    if (m_state != State::Body) return;
    // Each arrival starts the time anew, so a long upload may take as long as it likes if it does
    // not stall.
    if (!data.isEmpty()) m_timer.start(m_front.limits().bodyStallMs);
    if (!m_chunked) {
        // With 10 bytes missing and 15 arriving, 10 complete the body and 5 are kept in m_buffer.
        const qint64 take = std::min<qint64>(data.size(), m_bodyRemaining);
        if (!takeBody(data.constData(), take)) return;
        m_bodyRemaining -= take;
        if (take < data.size()) m_buffer = data.mid(take); // the start of a pipelined request
        if (m_bodyRemaining == 0) finishBody();
        return;
    }
    m_buffer += data;
    using Status = HttpWire::ChunkedDecoder::Status;
    const Status status = m_chunks.feed(
        m_buffer, [this](const char* bytes, qint64 size) { return takeBody(bytes, size); }, m_front.limits().headBytes);
    // More data comes with the next readyRead. After a stop takeBody has already sent its refusal,
    // so neither case has anything to do here.
    switch (status) {
    case Status::needMore:
    case Status::stopped: return;
    case Status::malformed: return refuse(plainError(400, "Malformed chunk"));
    case Status::trailerTooLarge: return refuse(plainError(431, "Request header fields too large"));
    case Status::done: return finishBody();
    }
}

void HttpConnection::finishBody()
{
    m_timer.stop();
    if (m_spool) {
        // serve gets the file by name, so bytes still buffered in this object have to reach it
        // first.
        if (!m_spool->flush()) return refuse(plainError(500, "Cannot store the request body"));
        m_request.bodyFile = m_spool->fileName();
    }
    // Must come before serve, which may reply at once: send ignores a reply in any other state.
    m_state = State::Serving;
    if (!m_front.serve) return send(plainError(404, "no Route matched with those values"));
    // Shared, so a handler can keep the responder and reply after serve has returned.
    m_front.serve(m_request, std::make_shared<HttpResponder>(this));
}

// The length is passed in because the body may be a file, or be left out for HEAD.
QByteArray HttpFront::head(const HttpReply& reply, qint64 contentLength, bool close)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) {
        // A header that would break the framing is dropped, whatever put it there.
        if (!HttpWire::isToken(name) || !HttpWire::isFieldValue(value)) {
            std::fprintf(stderr, "trov-server: dropped an invalid \"%s\" response header\n",
                         HttpWire::isToken(name) ? name.constData() : "?");
            continue;
        }
        out += name + ": " + value + "\r\n";
    }
    out += "Content-Length: " + QByteArray::number(contentLength) + "\r\n";
    if (close) out += "Connection: close\r\n";
    return out + "\r\n";
}

void HttpConnection::send(const HttpReply& reply)
{
    // A reply that comes after the client has gone is dropped here.
    if (m_state != State::Serving || m_socket->state() != QAbstractSocket::ConnectedState) return;
    m_spool.reset();
    // The next request's bytes may wait in the socket while this one is answered.
    if (!m_buffer.isEmpty()) m_closeAfter = m_closeAfter || !m_chunked;
    m_state = State::Writing;
    qint64 length = reply.body.size();
    if (!reply.bodyFile.isEmpty()) {
        m_replyFile = std::make_unique<QFile>(reply.bodyFile);
        if (!m_replyFile->open(QIODevice::ReadOnly)) {
            m_replyFile.reset();
            // Back to Serving, or the nested send would ignore the error reply. That reply has no
            // file, so it cannot come here again.
            m_state = State::Serving;
            return send(plainError(500, "Cannot read the object"));
        }
        length = m_replyFile->size();
        // Opened just for its size: HEAD announces the length without the content.
        if (m_isHead) m_replyFile.reset();
    }
    m_socket->write(HttpFront::head(reply, length, m_closeAfter));
    if (!m_isHead) m_socket->write(reply.body);
    if (m_replyFile)
        writeFileChunks();
    else
        afterReply();
}

void HttpConnection::writeFileChunks()
{
    // Stops when enough is waiting and goes on from bytesWritten, so a large file is never held in
    // memory as a whole.
    while (m_replyFile && m_socket->bytesToWrite() < 4 * fileChunk) {
        const QByteArray chunk = m_replyFile->read(fileChunk);
        // The file is let go before afterReply, which readies the connection for another request
        // or closes it.
        if (chunk.isEmpty()) {
            m_replyFile.reset();
            afterReply();
            return;
        }
        m_socket->write(chunk);
    }
}

// Reached when the whole reply is with the socket, though part of it may still wait to be sent.
void HttpConnection::afterReply()
{
    if (m_closeAfter) {
        close();
        return;
    }
    m_state = State::Head;
    m_request = HttpRequest{};
    if (!m_buffer.isEmpty()) {
        // Bytes of a pipelined request read along with the last body: answer it on a fresh
        // connection instead (never seen from real clients; keeps the head parser simple).
        close();
        return;
    }
    if (m_socket->bytesAvailable() > 0) {
        // These bytes have already raised their readyRead, so no other signal would start the next
        // request. Going through the event loop also keeps requests from nesting in each other's
        // calls.
        QTimer::singleShot(0, this, &HttpConnection::onReadable);
        return;
    }
    // If it runs out with nothing received, onTimeout closes the connection without an answer.
    m_timer.start(m_front.limits().keepAliveMs);
}

void HttpConnection::refuse(const HttpReply& reply)
{
    // Before the head is dealt with a transaction is open; committing it drops the bytes read so
    // far.
    if (m_inTransaction) {
        m_socket->commitTransaction();
        m_inTransaction = false;
    }
    m_spool.reset();
    m_buffer.clear();
    // Set before writing, so that signals raised by the write are handled as part of the drain.
    m_state = State::Draining;
    m_socket->write(HttpFront::head(reply, reply.body.size(), true));
    if (!m_isHead) m_socket->write(reply.body);
    m_socket->flush();
    // Tell the client we are done writing, then read and drop what it still sends for a
    // moment, so it sees the answer rather than a reset.
    m_socket->waitForBytesWritten(0);
    // Closes the sending side only, so reading goes on. Bytes still buffered would be cut off, so
    // in that case it waits until they are out.
    if (m_socket->bytesToWrite() == 0)
        ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
    else
        connect(m_socket, &QTcpSocket::bytesWritten, this, [this] {
            if (m_state == State::Draining && m_socket->bytesToWrite() == 0)
                ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
        });
    // Replaces the head or body deadline that was running.
    m_timer.start(drainMs);
    // Input that is already waiting raises no new signal, so the drain starts by itself.
    onReadable();
}

HttpResponder::HttpResponder(HttpConnection* connection)
    : m_connection(connection)
{
}

void HttpResponder::reply(const HttpReply& reply)
{
    // Only the first reply counts; later ones, and those for a connection that is gone, are
    // ignored.
    if (m_done || !m_connection) return;
    m_done = true;
    m_connection->send(reply);
}

bool HttpResponder::connected() const { return m_connection && m_connection->alive(); }

HttpFront::HttpFront(HttpLimits limits, QObject* parent)
    : QObject(parent)
    , m_limits(limits)
{
    m_server = new ServerTcp(this);
    // Never listens itself: it gets its sockets from upgrade and gives them back through
    // newConnection once the handshake is done.
    m_webSockets = new QWebSocketServer(QStringLiteral("trov-server"), QWebSocketServer::NonSecureMode, this);
    connect(m_server, &QTcpServer::pendingConnectionAvailable, this, &HttpFront::onNewConnections);
    connect(m_webSockets, &QWebSocketServer::newConnection, this, [this] {
        while (m_webSockets->hasPendingConnections()) {
            std::unique_ptr<QWebSocket> socket(m_webSockets->nextPendingConnection());
            // Without a callback the pointer goes out of scope here and the websocket is
            // destroyed.
            if (webSocket) webSocket(std::move(socket));
        }
    });
}

HttpFront::~HttpFront() = default;

// Returns the port in use, which matters when 0 was passed and the system chose one; 0 means
// listening failed.
quint16 HttpFront::listen(const QHostAddress& address, quint16 port)
{
    if (!m_server->listen(address, port)) return 0;
    return m_server->serverPort();
}

void HttpFront::onNewConnections()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        const QString client = clientOf(socket);
        // Looking up a new client adds an entry with 0, so a refusal below removes it again;
        // otherwise refused clients would fill the table.
        int& count = m_perClient[client];
        // Many clients share a proxy's address, so it is spared the per-client limit but not the
        // total.
        const bool proxy = m_limits.trustedProxies.contains(client);
        if ((count >= m_limits.perClient && !proxy) || m_total >= m_limits.total) {
            if (count == 0) m_perClient.remove(client);
            const HttpReply refusal = plainError(429, "Too many connections");
            socket->write(head(refusal, refusal.body.size(), true) + refusal.body);
            socket->disconnectFromHost();
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // For a client that does not let the connection close in time. The socket is the
            // timer's context, so nothing runs if it is deleted earlier.
            QTimer::singleShot(2000, socket, [socket] {
                socket->abort();
                socket->deleteLater();
            });
            continue;
        }
        ++count;
        ++m_total;
        // Tied to the socket's end rather than to HTTP, so an upgraded connection keeps its place
        // in both counts while its socket exists.
        connect(socket, &QObject::destroyed, this, [this, client] {
            --m_total;
            auto it = m_perClient.find(client);
            if (it != m_perClient.end() && --*it <= 0) m_perClient.erase(it);
        });
        // Bytes beyond this wait in the kernel: a client that pipelines while it is served
        // is held back by TCP rather than by our memory.
        socket->setReadBufferSize(256 * 1024);
        // Small answers leave at once instead of waiting to be joined with later data.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        new HttpConnection(*this, socket, client);
    }
}

void HttpFront::upgrade(HttpConnection* connection, QTcpSocket* socket)
{
    // Both directions are cut, so the HTTP side neither reads websocket data nor deletes the
    // socket when it disconnects.
    connection->disconnect(socket);
    socket->disconnect(connection);
    // Taken off the socket so that it has one owner, and deleted later because its own
    // startRequest is still running.
    connection->setParent(nullptr);
    connection->deleteLater();
    // 0 lifts the bound set for HTTP; from here on the websocket side does the reading.
    socket->setReadBufferSize(0);
    static_cast<ServerSocket*>(socket)->sendDirectly();
    // A handshake the websocket side refuses leaves the socket to us.
    connect(socket, &QTcpSocket::disconnected, socket, [socket] {
        if (!qobject_cast<QWebSocket*>(socket->parent())) socket->deleteLater();
    });
    m_webSockets->handleConnection(socket);
}
