/*
 * Turns the bytes of an HTTP/1.1 request into a parsed head, a rule for where its body ends, and
 * decoded chunk data. parseHead fills a Head and sets Content-Length and Transfer-Encoding aside;
 * framing then looks at those two alone, so it expects a Head that parseHead accepted. When
 * framing reports chunked, ChunkedDecoder::feed takes the bytes that follow the head. The free
 * functions keep no state between calls, while a decoder remembers its place so that a body can
 * arrive in pieces.
 */
#include "HttpWire.h"

#include <QUrl>
#include <limits>

namespace HttpWire {

namespace {

bool isTokenChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
        || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

} // namespace

bool isToken(QByteArrayView text)
{
    if (text.isEmpty()) return false;
    for (char c : text) {
        if (!isTokenChar(c)) return false;
    }
    return true;
}

bool isFieldValue(QByteArrayView text)
{
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would fail the < 0x20 test
        // without this cast.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
    }
    return true;
}

std::optional<Refusal> parseHead(const QByteArray& head, int maxHeaderCount, Head& result)
{
    // Splitting at LF leaves the CR on each line, so a line ended by a bare LF is caught by the
    // endsWith checks.
    QList<QByteArray> lines = head.split('\n');
    lines.removeLast(); // after the last CRLF
    if (lines.isEmpty() || !lines.first().endsWith('\r')) return Refusal{400, "Malformed request line"};
    QByteArray requestLine = lines.first();
    requestLine.chop(1);
    // A doubled space yields an empty fourth part and is refused.
    const QList<QByteArray> parts = requestLine.split(' ');
    if (parts.size() != 3 || !isToken(parts[0]) || !parts[1].startsWith('/') || !isFieldValue(parts[1])
        || parts[1].contains(' ') || (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0"))
        return Refusal{400, "Malformed request line"};
    HttpRequest& request = result.request;
    result.http10 = parts[2] == "HTTP/1.0";
    request.method = parts[0].toUpper();
    // "/a%20b?x=1" gives the path "/a b" and the query "x=1".
    const QUrl url = QUrl::fromEncoded(parts[1]);
    request.path = url.path(QUrl::FullyDecoded);
    request.rawQuery = url.query(QUrl::FullyEncoded).toUtf8();
    // The request line is not counted: with a limit of 100, 100 fields pass and 101 are refused.
    if (lines.size() - 1 > maxHeaderCount) return Refusal{431, "Too many request header fields"};
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (!line.endsWith('\r')) return Refusal{400, "Malformed header line"};
        line.chop(1);
        const qsizetype colon = line.indexOf(':');
        // Folded lines and names with spaces are refused, as RFC 9112 asks of a server.
        if (colon <= 0 || !isToken(QByteArrayView(line.constData(), colon)))
            return Refusal{400, "Malformed header line"};
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (!isFieldValue(value)) return Refusal{400, "Malformed header value"};
        // Repeats must match byte for byte: "5" twice is accepted, "5" and "05" conflict.
        if (name == "content-length") {
            if (!result.contentLength.isEmpty() && result.contentLength != value)
                return Refusal{400, "Conflicting Content-Length"};
            result.contentLength = value;
        } else if (name == "transfer-encoding") {
            // "gzip" followed by "chunked" becomes "gzip, chunked", which framing refuses with
            // 501.
            result.transferEncoding =
                result.transferEncoding.isEmpty() ? value : result.transferEncoding + ", " + value;
        }
        request.headers.append({name, value});
    }
    return std::nullopt;
}

// Having both headers is an error, since they could disagree on where the body ends; having
// neither means a length of 0.
std::variant<Framing, Refusal> framing(const Head& head)
{
    Framing result;
    if (!head.transferEncoding.isEmpty()) {
        if (head.transferEncoding.toLower() != "chunked") return Refusal{501, "Unsupported transfer encoding"};
        if (!head.contentLength.isEmpty()) return Refusal{400, "Both Content-Length and Transfer-Encoding"};
        result.chunked = true;
    } else if (!head.contentLength.isEmpty()) {
        for (char c : head.contentLength) {
            if (c < '0' || c > '9') return Refusal{400, "Malformed Content-Length"};
        }
        bool ok = false;
        // Any 18 digits fit a qint64. Longer values skip the conversion, leave ok false and become
        // the maximum, so they still compare as larger than a size cap.
        result.length = head.contentLength.size() > 18 ? -1 : head.contentLength.toLongLong(&ok);
        if (!ok || result.length < 0) result.length = std::numeric_limits<qint64>::max();
    }
    return result;
}

// On needMore the unfinished bytes stay in the buffer; the caller appends to them and calls again.
// The state is not reset after done, so each body needs a new decoder.
ChunkedDecoder::Status ChunkedDecoder::feed(QByteArray& buffer, const std::function<bool(const char*, qint64)>& take,
                                            qsizetype trailerLimit)
{
    // A line over its limit is refused whether it arrived in one piece or not; while its end is
    // missing, the last byte may still be the CR of its CRLF.
    const auto tooLong = [&buffer](qsizetype eol, qsizetype limit) {
        // With a limit of 1024, 1025 bytes without a CRLF may be a full line and its CR, but 1026
        // cannot.
        return eol >= 0 ? eol > limit : buffer.size() > limit + 1;
    };
    while (true) {
        switch (m_part) {
        case Part::size: {
            const qsizetype eol = buffer.indexOf("\r\n");
            if (tooLong(eol, 1024)) return Status::malformed;
            if (eol < 0) return Status::needMore;
            QByteArray size = buffer.left(eol);
            buffer.remove(0, eol + 2);
            const qsizetype extension = size.indexOf(';');
            if (extension >= 0) size.truncate(extension);
            size = size.trimmed();
            bool ok = false;
            // "1A;x=y" has been cut to "1A", giving 26. Fifteen hex digits stay below 2^60, so the
            // value cannot overflow.
            m_remaining = size.size() <= 15 ? size.toLongLong(&ok, 16) : -1;
            if (!ok || m_remaining < 0) return Status::malformed;
            m_part = m_remaining == 0 ? Part::trailer : Part::data;
            break;
        }
        case Part::data: {
            if (buffer.isEmpty()) return Status::needMore;
            // With 26 bytes due and 10 buffered, 10 are handed over and 16 remain for later calls.
            const qint64 size = std::min<qint64>(buffer.size(), m_remaining);
            // The pointer is good only during the call, as the bytes are removed right after it.
            if (!take(buffer.constData(), size)) return Status::stopped;
            buffer.remove(0, size);
            m_remaining -= size;
            if (m_remaining == 0) m_part = Part::dataEnd;
            break;
        }
        case Part::dataEnd:
            if (buffer.size() < 2) return Status::needMore;
            if (!buffer.startsWith("\r\n")) return Status::malformed;
            buffer.remove(0, 2);
            m_part = Part::size;
            break;
        // Trailer lines are dropped unread, and the limit applies to each line; an empty one ends
        // the body.
        case Part::trailer: {
            const qsizetype eol = buffer.indexOf("\r\n");
            if (tooLong(eol, trailerLimit)) return Status::trailerTooLarge;
            if (eol < 0) return Status::needMore;
            buffer.remove(0, eol + 2);
            if (eol == 0) return Status::done;
            break;
        }
        }
    }
}

} // namespace HttpWire
