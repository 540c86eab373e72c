#pragma once

#include "HttpTypes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <functional>
#include <optional>
#include <variant>

// The syntax of HTTP/1.1 requests, apart from the connection whose bytes it reads.
namespace HttpWire {

bool isToken(QByteArrayView text);
// Field values: visible characters, spaces and tabs, and bytes above 0x7f; never CR, LF or NUL.
bool isFieldValue(QByteArrayView text);

// Why a request is refused: the status and message of the answer.
struct Refusal {
    int status = 400;
    const char* message = "";
};

// The request line and header fields of one request.
struct Head {
    HttpRequest request; // method, path, rawQuery and headers
    bool http10 = false;
    QByteArray contentLength;    // as sent, when present
    QByteArray transferEncoding; // every Transfer-Encoding value, joined by ", "
};

// Reads `head`, every line of a request head with its CRLF (without the empty line that ends it),
// into `out`; the refusal when it is malformed. `out` keeps what was read before the fault.
std::optional<Refusal> parseHead(const QByteArray& head, int maxHeaderCount, Head& out);

// How the body of a request is delimited.
struct Framing {
    bool chunked = false;
    qint64 length = 0; // without chunking; qint64's maximum when the declared length does not fit
};
std::variant<Framing, Refusal> framing(const Head& head);

// Reads a chunked body as its bytes arrive.
class ChunkedDecoder {
public:
    enum class Status { needMore, done, stopped, malformed, trailerTooLarge };

    // Consumes what it can of `buffer` and hands each piece of body data to `take`, which returns
    // false to stop reading. After `done`, `buffer` holds the bytes that followed the body.
    // Size lines are limited to 1024 bytes, trailer lines to `trailerLimit`.
    Status feed(QByteArray& buffer, const std::function<bool(const char*, qint64)>& take, qsizetype trailerLimit);

private:
    enum class Part { size, data, dataEnd, trailer };
    Part m_part = Part::size;
    qint64 m_remaining = 0;
};

} // namespace HttpWire
