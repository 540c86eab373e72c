/*
 * Sends HTTP/1.1 requests over TCP or TLS sockets and keeps finished connections for later
 * requests to the same origin. HttpExchange::send creates an Exchange, which takes an idle
 * Connection from the client or opens one, writes the request and feeds the arriving bytes to a
 * ResponseReader. The reader's outcome ends the exchange, and the connection goes back to the
 * client's idle map or is closed. A Connection is watched either by its exchange or by the
 * client's idle handlers, so each handover must first disconnect the previous watcher. The waiting
 * coroutine resumes when the exchange ends or is destroyed.
 */
#include "TrovCore/HttpClient.h"

#include "TrovCore/HttpExchange.h"

#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <QCoroSignal>

#include <algorithm>
#include <optional>

#include <sys/socket.h>

namespace HttpClientDetail {

namespace {

// Bounds what is buffered while the end of a head or of a trailer line has not arrived.
constexpr qsizetype headLimit = 64 * 1024;
constexpr qsizetype chunkLineLimit = 1024;

// Compares whole list items: "Keep-Alive, Upgrade" contains keep-alive, but "closed" does not
// contain close.
bool hasToken(const QByteArray& list, QByteArrayView token)
{
    for (const QByteArray& item : list.split(',')) {
        if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

} // namespace

// Reads one answer as its bytes arrive: the head, then the body as framed by Content-Length,
// chunked transfer coding or the end of the connection.
class ResponseReader {
public:
    // From feed(), `more` asks for further bytes; from readHead() it means that the head was
    // accepted and consume() goes on with the part now set.
    enum class Outcome { more, done, tooLarge, malformed };

    ResponseReader(qint64 maxBody, bool headRequest)
        : m_maxBody(maxBody)
        , m_headRequest(headRequest)
    {
    }

    // Adds the bytes to what the last call left over and parses as far as possible. consume() only
    // moves m_at forward, and the used bytes are cut off once at the end. Bytes behind a complete
    // answer stay in m_in, which makes reusable() false.
    Outcome feed(const QByteArray& bytes)
    {
        m_received += bytes.size();
        if (m_in.isEmpty())
            m_in = bytes;
        else
            m_in += bytes;
        const Outcome outcome = consume();
        m_in.remove(0, m_at);
        m_at = 0;
        return outcome;
    }

    // The peer closed the connection.
    Outcome closed() const { return m_part == Part::untilClose ? Outcome::done : Outcome::malformed; }

    bool anythingReceived() const { return m_received > 0; }
    // The connection may carry the next exchange: the answer was framed, complete, asked for
    // keeping the connection and nothing followed it.
    bool reusable() const { return m_part == Part::done && m_keepAlive && !m_framedByClose && m_in.isEmpty(); }

    // The answer itself. The status stays -1 until a final head is read; reusable() does not look
    // at these three, so they may be moved out before it is asked.
    int status = -1;
    HttpHeaders headers;
    QByteArray body;

private:
    // A chunked body cycles through chunkSize, chunkData and chunkEnd until a size of zero leads
    // to the trailer. untilClose has no successor, since its end is reported by closed().
    enum class Part { head, length, chunkSize, chunkData, chunkEnd, trailer, untilClose, done };

    qsizetype available() const { return m_in.size() - m_at; }

    // Each turn handles one part. A case either moves on and breaks out for another turn, or
    // returns because bytes are missing, the answer is complete or it is refused.
    Outcome consume()
    {
        while (true) {
            switch (m_part) {
            case Part::head: {
                // Anything but an HTTP answer is refused at its first bytes.
                const qsizetype prefix = std::min<qsizetype>(available(), 5);
                // Compares as many bytes as have arrived: "HT" passes and waits for more, "SS" is
                // refused at once.
                if (QByteArrayView(m_in).sliced(m_at, prefix) != QByteArrayView("HTTP/").first(prefix))
                    return Outcome::malformed;
                const qsizetype end = m_in.indexOf("\r\n\r\n", m_at);
                if (end < 0) return available() > headLimit ? Outcome::malformed : Outcome::more;
                // Checked again here because the blank line may arrive in the same read that takes
                // the head over the limit.
                if (end - m_at > headLimit) return Outcome::malformed;
                const QByteArray head = m_in.mid(m_at, end - m_at);
                m_at = end + 4;
                // After an interim answer the part is still `head`, so the next turn reads the
                // head that follows it.
                if (const auto outcome = readHead(head); outcome != Outcome::more) return outcome;
                break;
            }
            case Part::length: {
                const qint64 size = std::min<qint64>(available(), m_remaining);
                // Zero means that the buffer is used up; a declared length of zero has already
                // gone straight to `done`.
                if (size == 0) return Outcome::more;
                body.append(m_in.constData() + m_at, size);
                m_at += size;
                m_remaining -= size;
                if (m_remaining == 0) m_part = Part::done;
                break;
            }
            case Part::chunkSize: {
                const qsizetype eol = m_in.indexOf("\r\n", m_at);
                if (eol < 0) return available() > chunkLineLimit ? Outcome::malformed : Outcome::more;
                if (eol - m_at > chunkLineLimit) return Outcome::malformed;
                QByteArray line = m_in.mid(m_at, eol - m_at);
                m_at = eol + 2;
                // Chunk extensions are dropped: "1a;x=y" becomes "1a", a chunk of 26 bytes.
                if (const qsizetype extension = line.indexOf(';'); extension >= 0) line.truncate(extension);
                line = line.trimmed();
                bool ok = false;
                // Fifteen hexadecimal digits stay below 2^60 and fit a qint64. An empty line fails
                // the conversion and is refused.
                const qint64 size = line.size() <= 15 ? line.toLongLong(&ok, 16) : -1;
                if (!ok || size < 0) return Outcome::malformed;
                // Refuses a chunk by its announced size, before its data is buffered: with a limit
                // of 100 and 80 bytes read, a chunk of 21 is too large. Subtracting avoids an
                // overflow that adding the two sizes could cause.
                if (size > m_maxBody - body.size()) return Outcome::tooLarge;
                m_remaining = size;
                m_part = size == 0 ? Part::trailer : Part::chunkData;
                break;
            }
            case Part::chunkData: {
                const qint64 size = std::min<qint64>(available(), m_remaining);
                if (size == 0) return Outcome::more;
                body.append(m_in.constData() + m_at, size);
                m_at += size;
                m_remaining -= size;
                if (m_remaining == 0) m_part = Part::chunkEnd;
                break;
            }
            case Part::chunkEnd:
                // The line break after a chunk can be split between two reads, so it is judged
                // when both bytes are there.
                if (available() < 2) return Outcome::more;
                if (QByteArrayView(m_in).sliced(m_at, 2) != "\r\n") return Outcome::malformed;
                m_at += 2;
                m_part = Part::chunkSize;
                break;
            case Part::trailer: {
                const qsizetype eol = m_in.indexOf("\r\n", m_at);
                if (eol < 0) return available() > headLimit ? Outcome::malformed : Outcome::more;
                if (eol - m_at > headLimit) return Outcome::malformed;
                // Trailer fields are skipped; an empty line ends the answer.
                const bool last = eol == m_at;
                m_at = eol + 2;
                if (last) m_part = Part::done;
                break;
            }
            case Part::untilClose:
                // Without a declared length the limit can be applied only as the bytes come in.
                // The outcome stays `more` until the connection closes.
                if (available() > m_maxBody - body.size()) return Outcome::tooLarge;
                body.append(m_in.constData() + m_at, available());
                m_at = m_in.size();
                return Outcome::more;
            case Part::done: return Outcome::done;
            }
        }
    }

    // The status line and fields of one answer, then how its body is framed.
    Outcome readHead(const QByteArray& head)
    {
        // Lines are split at the line feed and lose one carriage return at the end; a carriage
        // return left inside a field line is refused below.
        const QList<QByteArray> lines = head.split('\n');
        QByteArray statusLine = lines.first();
        if (statusLine.endsWith('\r')) statusLine.chop(1);
        const QList<QByteArray> parts = statusLine.split(' ');
        // The reason phrase is optional and ignored: "HTTP/1.1 200" gives two parts and "HTTP/1.1
        // 404 Not Found" gives four.
        if (parts.size() < 2 || (parts[0] != "HTTP/1.1" && parts[0] != "HTTP/1.0") || parts[1].size() != 3)
            return Outcome::malformed;
        bool ok = false;
        const int code = parts[1].toInt(&ok);
        if (!ok || code < 100 || code > 599) return Outcome::malformed;
        HttpHeaders fields;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            QByteArray line = lines[i];
            if (line.endsWith('\r')) line.chop(1);
            const qsizetype colon = line.indexOf(':');
            // Refuses a line without a colon, an empty name and white space in or before the name.
            // Folded continuation lines, which start with white space, fail here too.
            if (colon <= 0 || line.left(colon).contains(' ') || line.left(colon).contains('\t') || line.contains('\r')
                || line.contains('\0'))
                return Outcome::malformed;
            fields.append({line.left(colon), line.mid(colon + 1).trimmed()});
        }
        // An interim answer (100 Continue and the like) precedes the real one.
        if (code < 200) {
            // After 101 the connection no longer carries HTTP, so there would be no further head
            // to read. For the other interim codes the fields are dropped and nothing is stored.
            if (code == 101) return Outcome::malformed;
            return Outcome::more;
        }
        status = code;
        headers = std::move(fields);
        // Joins repeated fields into one list: two Content-Length fields of 5 become "5, 5", which
        // the check below can compare.
        const auto field = [this](QByteArrayView name) {
            QByteArray joined;
            for (const auto& [key, value] : std::as_const(headers)) {
                if (key.compare(name, Qt::CaseInsensitive) != 0) continue;
                if (!joined.isEmpty()) joined += ", ";
                joined += value;
            }
            return joined;
        };
        const QByteArray connection = field("Connection");
        // HTTP/1.1 keeps the connection unless told to close it; HTTP/1.0 closes it unless told to
        // keep it.
        m_keepAlive = parts[0] == "HTTP/1.1" ? !hasToken(connection, "close") : hasToken(connection, "keep-alive");
        // These answers have no body even if they declare a length. Waiting for one after HEAD
        // would last until the timeout.
        if (m_headRequest || code == 204 || code == 304) {
            m_part = Part::done;
            return Outcome::more;
        }
        // Looked at before Content-Length, which is ignored when a transfer coding is given.
        // Chunked framing counts only as the last coding; otherwise the body runs to the end of
        // the connection.
        const QByteArray coding = field("Transfer-Encoding");
        if (!coding.isEmpty()) {
            const QList<QByteArray> codings = coding.split(',');
            if (codings.last().trimmed().compare("chunked", Qt::CaseInsensitive) == 0) {
                m_part = Part::chunkSize;
            } else {
                m_part = Part::untilClose;
                m_framedByClose = true;
            }
            return Outcome::more;
        }
        const QByteArray lengths = field("Content-Length");
        if (lengths.isEmpty()) {
            m_part = Part::untilClose;
            m_framedByClose = true;
            return Outcome::more;
        }
        qint64 length = -1;
        for (const QByteArray& item : lengths.split(',')) {
            const QByteArray digits = item.trimmed();
            // Up to 18 decimal digits fit a qint64. Signs and empty items are refused, and
            // repeated lengths must agree: "5, 5" is read as 5, while "5, 6" is malformed.
            bool valid = !digits.isEmpty() && digits.size() <= 18
                && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
            const qint64 value = valid ? digits.toLongLong(&valid) : -1;
            if (!valid || (length >= 0 && value != length)) return Outcome::malformed;
            length = value;
        }
        // Must come before the reservation below, or a server could have any amount of memory
        // reserved by declaring it.
        if (length > m_maxBody) return Outcome::tooLarge;
        // Room for the declared body at once, so a large one is not copied while it grows.
        body.reserve(length);
        m_remaining = length;
        m_part = length == 0 ? Part::done : Part::length;
        return Outcome::more;
    }

    const qint64 m_maxBody;
    const bool m_headRequest;
    Part m_part = Part::head;
    // Bytes received but not yet parsed; m_at is how far consume() has got in them and is zero
    // between calls.
    QByteArray m_in;
    qsizetype m_at = 0;
    // Bytes still missing from the body, or from the current chunk when the body is chunked.
    qint64 m_remaining = 0;
    // Counts raw bytes, parsed or not, so that a close without an answer can be told from an
    // answer cut short.
    qint64 m_received = 0;
    bool m_keepAlive = false;
    bool m_framedByClose = false;
};

// One TCP (or TLS) connection to an origin, owned by the client. While it waits for the next
// exchange, its own handlers watch for the server closing it.
class Connection : public QObject {
    Q_OBJECT
public:
    Connection(QString origin, QTcpSocket* socket, HttpClient* client)
        : QObject(client)
        , origin(std::move(origin))
        , socket(socket)
    {
        // The socket becomes a child, so deleting the connection deletes it too.
        socket->setParent(this);
        idle.setSingleShot(true);
        // Accurate to about a second, which is enough for ending idle connections and saves
        // wake-ups.
        idle.setTimerType(Qt::VeryCoarseTimer);
    }

    // The key of this connection in the client's idle map.
    const QString origin;
    QTcpSocket* const socket;
    QTimer idle;
};

// The state of one exchange, from the choice of a connection to the answer read. It reports
// `ended` once.
class Exchange : public QObject {
    Q_OBJECT
public:
    Exchange(HttpClient* client, HttpRequest request, QByteArray verb, QByteArray body,
             std::chrono::milliseconds timeout, std::chrono::milliseconds deadline, qint64 maxBody)
        : QObject(client)
        , m_client(client)
        , m_request(std::move(request))
        , m_verb(std::move(verb))
        , m_body(std::move(body))
        , m_timeout(timeout)
        , m_deadline(deadline)
        , m_maxBody(maxBody)
    {
        // The two timers end the exchange with different errors: silence is a timeout, a missed
        // overall deadline counts as cancelled. The durations in their texts are cut to whole
        // seconds, so 1500 ms reads as 1.
        m_inactivity.setSingleShot(true);
        m_whole.setSingleShot(true);
        connect(&m_inactivity, &QTimer::timeout, this, [this] {
            fail(QNetworkReply::TimeoutError,
                 QStringLiteral("Nothing arrived for %1 seconds.")
                     .arg(std::chrono::duration_cast<std::chrono::seconds>(m_timeout).count()));
        });
        connect(&m_whole, &QTimer::timeout, this, [this] {
            fail(QNetworkReply::OperationCanceledError,
                 QStringLiteral("No complete answer within %1 seconds.")
                     .arg(std::chrono::duration_cast<std::chrono::seconds>(m_deadline).count()));
        });
    }

    // Closes the connection of an exchange destroyed midway; after a normal end it has already
    // been let go and nothing happens.
    ~Exchange() override { release(false); }

    bool isDone() const { return m_done; }
    HttpResponse response;

    // Checks the address and makes the first attempt. A refused address ends the exchange inside
    // this call, so the caller must ask isDone() before waiting for `ended`.
    void start()
    {
        const QUrl& url = m_request.url;
        const QString scheme = url.scheme().toLower();
        if (scheme != u"http" && scheme != u"https") {
            fail(QNetworkReply::ProtocolUnknownError, QStringLiteral("Protocol \"%1\" is unknown").arg(scheme));
            return;
        }
        if (!url.isValid() || url.host().isEmpty()) {
            fail(QNetworkReply::HostNotFoundError, QStringLiteral("The address has no host."));
            return;
        }
        m_tls = scheme == u"https";
        m_port = quint16(url.port(m_tls ? 443 : 80));
        // The port is always written out, so an address with the default port and one without a
        // port share connections.
        m_origin = scheme + QStringLiteral("://") + url.host().toLower() + u':' + QString::number(m_port);
        // Started once here rather than in attempt(), so a repeated request does not get a new
        // deadline.
        if (m_deadline.count() > 0) m_whole.start(m_deadline);
        attempt(false);
    }

Q_SIGNALS:
    void ended();

private:
    // Idempotent verbs may be sent again when a kept connection turns out to be closed.
    bool mayRepeat() const
    {
        for (const char* verb : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS"}) {
            if (m_verb == verb) return true;
        }
        return false;
    }

    // Makes one try on a kept connection or, when there is none or `fresh` is set, on a new one.
    // The repeat asks for a fresh one because another kept connection could be closed as well.
    void attempt(bool fresh)
    {
        m_reader.emplace(m_maxBody, m_verb == "HEAD");
        m_connection = fresh ? nullptr : m_client->takeIdle(m_origin);
        const bool reused = m_connection != nullptr;
        if (!m_connection) {
            QTcpSocket* socket = m_tls ? new QSslSocket : new QTcpSocket;
            m_connection = new Connection(m_origin, socket, m_client);
        }
        m_reused = reused;
        QTcpSocket* socket = m_connection->socket;
        // Taken from the socket at a time, and read from the kernel no further ahead.
        m_readLimit = std::clamp<qint64>(m_maxBody, 64 * 1024, 1024 * 1024);
        // The same number that onReadable() asks for at a time. A body limit of 1000 bytes gives
        // 64 KiB, one of 25 MiB gives 1 MiB.
        socket->setReadBufferSize(m_readLimit);
        connect(socket, &QIODevice::readyRead, this, &Exchange::onReadable);
        connect(socket, &QIODevice::bytesWritten, this, &Exchange::onProgress);
        connect(socket, &QAbstractSocket::errorOccurred, this, &Exchange::onSocketError);
        connect(socket, &QAbstractSocket::disconnected, this, &Exchange::onClosed);
        restartInactivity();
        // A kept connection is already open and will not signal `connected` or `encrypted` again,
        // so the request is written directly.
        if (reused) {
            write();
        } else if (m_tls) {
            auto* tls = static_cast<QSslSocket*>(socket);
            // Waits for the finished handshake, not for the TCP connection alone.
            connect(tls, &QSslSocket::encrypted, this, &Exchange::write);
            tls->connectToHostEncrypted(m_request.url.host(), m_port);
        } else {
            connect(socket, &QAbstractSocket::connected, this, &Exchange::write);
            socket->connectToHost(m_request.url.host(), m_port);
        }
    }

    void write()
    {
        restartInactivity();
        const QUrl& url = m_request.url;
        // Path and query without the fragment. An address with no path gives "/", and one with
        // only a query gives "/?a=1".
        QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
        if (!target.startsWith('/')) target.prepend('/');
        QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
        // An IPv6 address needs brackets, or its colons could not be told from the one before the
        // port.
        if (host.contains(':')) host = '[' + host + ']';
        if (url.port() != -1 && url.port() != (m_tls ? 443 : 80)) host += ':' + QByteArray::number(url.port());
        QByteArray head = m_verb + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
        // Host and Content-Length are worked out here; the caller's own values are skipped so that
        // neither is sent twice.
        for (const auto& [name, value] : std::as_const(m_request.headers)) {
            if (name.compare("Host", Qt::CaseInsensitive) == 0
                || name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                continue;
            head += name + ": " + value + "\r\n";
        }
        // A POST, PUT or PATCH with an empty body states a length of 0, so the server does not
        // have to guess whether a body follows.
        if (!m_body.isEmpty() || m_verb == "POST" || m_verb == "PUT" || m_verb == "PATCH")
            head += "Content-Length: " + QByteArray::number(m_body.size()) + "\r\n";
        head += "\r\n";
        QTcpSocket* socket = m_connection->socket;
        // A large body is passed on separately, which saves copying it behind the head.
        if (m_body.size() > 16 * 1024) {
            socket->write(head);
            socket->write(m_body);
            socket->flush();
            return;
        }
        const QByteArray out = head + m_body;
        qint64 sent = 0;
        // TLS data must pass through the socket to be encrypted, and bytes already queued there
        // would be overtaken by a direct send.
        if (!m_tls && socket->bytesToWrite() == 0) {
            // Straight to the kernel: QTcpSocket's buffered write turns its write notifier on and
            // off again, and each turn wakes the event loop once more. Whatever does not fit, or
            // an error, goes the usual way, where the socket sees and reports it.
            const ssize_t written = ::send(int(socket->socketDescriptor()), out.constData(), size_t(out.size()),
                                           MSG_NOSIGNAL | MSG_DONTWAIT);
            if (written > 0) sent = written;
        }
        // Continues where the kernel stopped: if it took 600 of 900 bytes, the last 300 go through
        // the socket. After an error nothing counts as sent and the whole request goes this way.
        if (sent < out.size()) {
            socket->write(out.constData() + sent, out.size() - sent);
            // Handed to the kernel now rather than on the next turn of the event loop.
            socket->flush();
        }
    }

    // A timeout of zero or less leaves the timer off.
    void restartInactivity()
    {
        if (m_timeout.count() > 0) m_inactivity.start(m_timeout);
    }

    // Bytes going out count as activity, so a slow upload does not run into the timeout while it
    // moves.
    void onProgress() { restartInactivity(); }

    void onReadable()
    {
        if (m_done || !m_connection) return;
        QTcpSocket* socket = m_connection->socket;
        const QByteArray bytes = socket->read(m_readLimit);
        if (bytes.isEmpty()) return;
        restartInactivity();
        switch (m_reader->feed(bytes)) {
        case ResponseReader::Outcome::more: return;
        case ResponseReader::Outcome::done: succeed(); return;
        case ResponseReader::Outcome::tooLarge: failTooLarge(); return;
        case ResponseReader::Outcome::malformed:
            fail(QNetworkReply::ProtocolFailure, QStringLiteral("The server's answer is not valid HTTP."));
            return;
        }
    }

    // The connection ended: the end of an answer read until close, a kept connection the
    // server had closed meanwhile, or an answer cut short.
    void onClosed()
    {
        // Bytes that arrived before the close are read first, as they may complete the answer and
        // end the exchange in the loop.
        if (m_done || !m_connection) return;
        while (!m_done && m_connection && m_connection->socket->bytesAvailable() > 0) onReadable();
        if (m_done || !m_connection) return;
        if (!m_reader->anythingReceived()) {
            // Repeats at most once, and only when a kept connection closed before any byte of an
            // answer. A POST is not sent again, because the server may already have acted on it.
            if (m_reused && !m_repeated && mayRepeat()) {
                m_repeated = true;
                release(false);
                attempt(true);
                return;
            }
            fail(QNetworkReply::RemoteHostClosedError,
                 QStringLiteral("The server closed the connection without answering."));
            return;
        }
        if (m_reader->closed() == ResponseReader::Outcome::done) {
            succeed();
            return;
        }
        fail(QNetworkReply::RemoteHostClosedError,
             QStringLiteral("The server closed the connection before the answer was complete."));
    }

    void onSocketError(QAbstractSocket::SocketError error)
    {
        if (m_done || !m_connection) return;
        // Qt reports a remote close here and also through `disconnected`. The first one handled
        // lets go of the socket, which cuts off the second.
        if (error == QAbstractSocket::RemoteHostClosedError) {
            onClosed();
            return;
        }
        // Fetched now because fail() lets go of the connection.
        const QString text = m_connection->socket->errorString();
        switch (error) {
        case QAbstractSocket::ConnectionRefusedError: fail(QNetworkReply::ConnectionRefusedError, text); return;
        case QAbstractSocket::HostNotFoundError: fail(QNetworkReply::HostNotFoundError, text); return;
        case QAbstractSocket::SocketTimeoutError: fail(QNetworkReply::TimeoutError, text); return;
        case QAbstractSocket::SslHandshakeFailedError:
        case QAbstractSocket::SslInternalError:
        case QAbstractSocket::SslInvalidUserDataError: fail(QNetworkReply::SslHandshakeFailedError, text); return;
        case QAbstractSocket::ProxyConnectionRefusedError:
        case QAbstractSocket::ProxyConnectionClosedError:
        case QAbstractSocket::ProxyConnectionTimeoutError:
        case QAbstractSocket::ProxyNotFoundError:
        case QAbstractSocket::ProxyProtocolError:
        case QAbstractSocket::ProxyAuthenticationRequiredError: fail(QNetworkReply::UnknownProxyError, text); return;
        default: break;
        }
        // A write to a kept connection the server had reset is the same as finding it closed.
        if (m_reused && !m_reader->anythingReceived()) {
            onClosed();
            return;
        }
        fail(QNetworkReply::UnknownNetworkError, text);
    }

    // The connection is released before `ended` is sent, so a request started in response can
    // already take it from the idle map.
    void succeed()
    {
        response.status = m_reader->status;
        response.headers = std::move(m_reader->headers);
        response.body = std::move(m_reader->body);
        release(m_reader->reusable());
        finish();
    }

    void failTooLarge()
    {
        // Set before fail(), which announces the end and leaves this flag as it is.
        response.bodyTooLarge = true;
        fail(QNetworkReply::OperationCanceledError,
             QStringLiteral("The answer was larger than %1 bytes.").arg(m_maxBody));
    }

    void fail(QNetworkReply::NetworkError error, const QString& text)
    {
        // The first result stands; later timers or socket errors change nothing.
        if (m_done) return;
        response.status = -1;
        response.body.clear();
        response.headers.clear();
        response.transportError = error;
        response.transportErrorText = text;
        release(false);
        finish();
    }

    void finish()
    {
        // Set before the signal, so that whoever receives it finds the exchange done and no timer
        // can fire afterwards.
        m_done = true;
        m_inactivity.stop();
        m_whole.stop();
        Q_EMIT ended();
    }

    // Lets go of the connection: back to the client when it may serve the next exchange,
    // otherwise closed.
    void release(bool keep)
    {
        if (!m_connection) return;
        Connection* connection = m_connection;
        // Forgotten and disconnected before abort(), whose `disconnected` signal would otherwise
        // come back into onClosed().
        m_connection = nullptr;
        QObject::disconnect(connection->socket, nullptr, this, nullptr);
        // The server may have closed the connection since the answer was read, so a reusable
        // answer alone is not enough.
        if (keep && connection->socket->state() == QAbstractSocket::ConnectedState) {
            m_client->keepIdle(connection);
            return;
        }
        connection->socket->abort();
        connection->deleteLater();
    }

    HttpClient* const m_client;
    const HttpRequest m_request;
    const QByteArray m_verb;
    const QByteArray m_body;
    const std::chrono::milliseconds m_timeout;
    const std::chrono::milliseconds m_deadline;
    const qint64 m_maxBody;
    qint64 m_readLimit = 0;
    QString m_origin;
    quint16 m_port = 0;
    bool m_tls = false;
    // Becomes null by itself if the connection is deleted elsewhere; the socket handlers check for
    // that.
    QPointer<Connection> m_connection;
    bool m_reused = false;
    bool m_repeated = false;
    bool m_done = false;
    // Optional so that attempt() can build a new reader for the repeat; its constant members rule
    // out assignment.
    std::optional<ResponseReader> m_reader;
    QTimer m_inactivity;
    QTimer m_whole;
};

// Resumes an awaiting coroutine when the exchange ends, and also when it is destroyed first
// (its client went away), which `ended` alone never reports. The exchange goes with it, also
// when the coroutine is destroyed without resuming.
class ExchangeEnd : public QObject {
    Q_OBJECT
public:
    explicit ExchangeEnd(Exchange* exchange)
        : m_exchange(exchange)
    {
        // Both ways to end are joined into one signal, because the coroutine waits for a single
        // one.
        connect(exchange, &Exchange::ended, this, &ExchangeEnd::ended);
        connect(exchange, &QObject::destroyed, this, &ExchangeEnd::ended);
    }
    // Runs from the event loop (QCoro resumes from there), never inside the exchange's code.
    ~ExchangeEnd() override { delete m_exchange.data(); }
Q_SIGNALS:
    void ended();

private:
    QPointer<Exchange> m_exchange;
};

} // namespace HttpClientDetail

using namespace HttpClientDetail;

HttpClient::HttpClient(QObject* parent)
    : QObject(parent)
{
}

// Exchanges and connections are children: QObject's destructor ends them, the exchanges first.
HttpClient::~HttpClient()
{
    // Deleting an exchange aborts its connection and emits `destroyed`, through which a waiting
    // send() wakes up and returns the cancelled response.
    const auto exchanges = findChildren<Exchange*>(Qt::FindDirectChildrenOnly);
    for (Exchange* exchange : exchanges) delete exchange;
    m_idle.clear();
}

// Connections in use by an exchange are not in the map and are not counted.
int HttpClient::idleConnections() const
{
    int count = 0;
    for (const auto& connections : m_idle) count += int(connections.size());
    return count;
}

// Hands over the connection that was kept last, the one idle for the shortest time, or null when
// there is none. Those found closed or holding unread bytes on the way are discarded.
Connection* HttpClient::takeIdle(const QString& origin)
{
    auto found = m_idle.find(origin);
    if (found == m_idle.end()) return nullptr;
    Connection* taken = nullptr;
    while (!taken && !found->isEmpty()) {
        Connection* connection = found->takeLast();
        connection->idle.stop();
        // The idle handlers must go first, or the first bytes of the next answer would make
        // dropIdle's handler run for a connection in use.
        QObject::disconnect(connection->socket, nullptr, connection, nullptr);
        QObject::disconnect(&connection->idle, nullptr, connection, nullptr);
        if (connection->socket->state() == QAbstractSocket::ConnectedState && connection->socket->bytesAvailable() == 0)
            taken = connection;
        else
            connection->deleteLater();
    }
    // Empty lists are removed so that the map does not collect origins without connections.
    if (found->isEmpty()) m_idle.erase(found);
    return taken;
}

void HttpClient::keepIdle(Connection* connection)
{
    auto& connections = m_idle[connection->origin];
    // When the origin already has its full number, the connection just handed back is closed and
    // the older ones stay.
    if (connections.size() >= idlePerOrigin) {
        connection->socket->abort();
        connection->deleteLater();
        return;
    }
    connections.append(connection);
    // Whatever a server sends on a connection between exchanges (its close, a 408) ends it.
    const auto drop = [this, connection] { dropIdle(connection); };
    connect(connection->socket, &QIODevice::readyRead, connection, drop);
    connect(connection->socket, &QAbstractSocket::disconnected, connection, drop);
    connect(connection->socket, &QAbstractSocket::errorOccurred, connection, drop);
    connect(&connection->idle, &QTimer::timeout, connection, drop);
    connection->idle.start(m_idleLifetime);
}

void HttpClient::dropIdle(Connection* connection)
{
    auto found = m_idle.find(connection->origin);
    // One close can raise several signals. If the connection is no longer in the list, it has
    // already been dropped or taken, and nothing is done.
    if (found == m_idle.end() || !found->removeOne(connection)) return;
    if (found->isEmpty()) m_idle.erase(found);
    // Comes before abort(), whose own signals would call this method again.
    QObject::disconnect(connection->socket, nullptr, connection, nullptr);
    connection->idle.stop();
    connection->socket->abort();
    // This can run inside a signal of that very socket, so the deletion waits for the event loop.
    connection->deleteLater();
}

namespace HttpExchange {

// Runs one exchange and returns its response; failures are reported in the response too. The
// arguments are taken by value because the coroutine can outlive the caller's own copies.
QCoro::Task<HttpResponse> send(HttpClient* client, HttpRequest request, QByteArray verb, QByteArray body,
                               std::chrono::milliseconds timeout, std::chrono::milliseconds deadline, qint64 maxBody)
{
    // Prepared for the two cases without an exchange to ask: no client was given, or the client
    // was destroyed during the wait.
    HttpResponse cancelled;
    cancelled.transportError = QNetworkReply::OperationCanceledError;
    cancelled.transportErrorText = QStringLiteral("The exchange was cancelled.");
    if (!client) co_return cancelled;
    QPointer<Exchange> exchange =
        new Exchange(client, std::move(request), std::move(verb), std::move(body), timeout, deadline, maxBody);
    ExchangeEnd end(exchange);
    // May end the exchange at once, for instance for an unknown scheme. `ended` has then already
    // been sent, and waiting for it would never finish.
    exchange->start();
    // QCoro resumes from the event loop, never from inside a socket's signal.
    if (!exchange->isDone()) co_await qCoro(&end, &ExchangeEnd::ended);
    // The pointer is null when the client's destructor deleted the exchange during the wait.
    if (!exchange) co_return cancelled;
    // Moved out before `end` leaves scope and deletes the exchange.
    co_return std::move(exchange->response);
}

} // namespace HttpExchange

#include "HttpClient.moc"
