// What trov-server reads from a request: the head and the framing of the body, chunked bodies,
// multipart form bodies and JSON Web Tokens.
// First byte: 0 a request as it arrives, 1 a chunked body, 2 "Content-Type\n" + multipart body,
// 3 a token, 4 the claims of a token signed with the server's secret.

#include "FuzzSupport.h"

#include "HttpWire.h"
#include "Jwt.h"
#include "Multipart.h"

#include <QJsonDocument>

namespace {

// Feeds the server's request parsing, with the first byte modulo 5 choosing the helper. Refused
// input ends the run, though a refused head or framing must carry one of the expected statuses.
// For accepted input, two readings of the same bytes have to agree and parsed names, values and
// offsets have to be well formed. Both token helpers share the secret and the fixed time, so
// expiry does not depend on the day of the run.
const QByteArray secret = "s3cret-s3cret-s3cret-s3cret-s3cret";
constexpr qint64 now = 1'700'000'000;

struct Decoded {
    HttpWire::ChunkedDecoder::Status status;
    QByteArray body;
    QByteArray rest;
};

// Feeds `bytes` to a decoder in pieces of at most `piece` bytes, as a socket may deliver them.
Decoded decodeChunked(const QByteArray& bytes, qsizetype piece)
{
    using Status = HttpWire::ChunkedDecoder::Status;
    HttpWire::ChunkedDecoder decoder;
    Decoded result{Status::needMore, {}, {}};
    const auto take = [&result](const char* data, qint64 size) {
        FUZZ_CHECK(size > 0);
        result.body.append(data, size);
        return true;
    };
    QByteArray buffer;
    // The loop only appends to buffer and leaves the removal of what was read to feed, so a size
    // line split between two pieces can be completed by the next. Empty bytes never enter it and
    // stay at needMore.
    for (qsizetype at = 0; at < bytes.size() && result.status == Status::needMore; at += piece) {
        buffer += bytes.mid(at, piece);
        result.status = decoder.feed(buffer, take, 16 * 1024);
    }
    result.rest = buffer;
    return result;
}

void chunkedBody(const QByteArray& data)
{
    // Gives 1 to 16, since a step of 0 would never advance the loop; a first byte of 20 gives 20 %
    // 16 + 1 = 5. Without quint8 a negative char could make the step negative.
    const qsizetype piece = data.isEmpty() ? 1 : quint8(data[0]) % 16 + 1;
    const QByteArray bytes = data.mid(1);
    const Decoded whole = decodeChunked(bytes, qMax<qsizetype>(bytes.size(), 1));
    const Decoded pieces = decodeChunked(bytes, piece);
    // Where a socket splits the bytes must not change what is read.
    FUZZ_CHECK(whole.status == pieces.status);
    // Before an error or a missing end the two runs may have handed over different amounts, so one
    // body need only begin with the other.
    FUZZ_CHECK(whole.body.startsWith(pieces.body) || pieces.body.startsWith(whole.body));
    if (whole.status == HttpWire::ChunkedDecoder::Status::done) FUZZ_CHECK(whole.body == pieces.body);
}

void request(const QByteArray& data)
{
    const qsizetype end = data.indexOf("\r\n\r\n");
    if (end < 0) return;
    HttpWire::Head head;
    // Keeps the line break of the last header and drops the blank line. In "GET / HTTP/1.1\r\nA:
    // b\r\n\r\n" end is 20, so the head is 22 bytes and the body starts at 24.
    const auto refusal = HttpWire::parseHead(data.left(end + 2), 100, head);
    if (refusal) {
        FUZZ_CHECK(refusal->status == 400 || refusal->status == 431);
        return;
    }
    const HttpRequest& parsed = head.request;
    FUZZ_CHECK(HttpWire::isToken(parsed.method) && parsed.method == parsed.method.toUpper());
    for (const auto& [name, value] : parsed.headers) {
        FUZZ_CHECK(HttpWire::isToken(name) && name == name.toLower());
        FUZZ_CHECK(HttpWire::isFieldValue(value) && value == value.trimmed());
    }
    const auto framing = HttpWire::framing(head);
    if (const auto* refusal = std::get_if<HttpWire::Refusal>(&framing)) {
        FUZZ_CHECK(refusal->status == 400 || refusal->status == 501);
        return;
    }
    const HttpWire::Framing& body = std::get<HttpWire::Framing>(framing);
    FUZZ_CHECK(body.length >= 0);
    if (body.chunked) (void)decodeChunked(data.mid(end + 4), 7);
}

void multipartBody(const QByteArray& data)
{
    const qsizetype newline = data.indexOf('\n');
    // Without a newline the index is -1, so the type is empty and the whole input becomes the
    // body.
    const auto boundary = Multipart::boundary(data.left(qMax<qsizetype>(newline, 0)));
    if (!boundary) return;
    const QByteArray body = data.mid(newline + 1);
    const auto copied = Multipart::parse(body, *boundary, true);
    const auto located = Multipart::parse(body, *boundary, false);
    FUZZ_CHECK(copied.has_value() == located.has_value());
    if (!copied) return;
    FUZZ_CHECK(copied->size() == located->size());
    for (qsizetype i = 0; i < copied->size(); ++i) {
        const Multipart::Part& part = located->at(i);
        // Checked before mid, which cuts an overlong range short and would hide a part that runs
        // past the end. Offsets count from body, not from data.
        FUZZ_CHECK(part.offset >= 0 && part.size >= 0 && part.offset + part.size <= body.size());
        FUZZ_CHECK(copied->at(i).body == body.mid(part.offset, part.size));
    }
}

void token(const QByteArray& data)
{
    const Jwt::Verified verified = Jwt::verify(data, secret, now);
    if (verified.ok()) FUZZ_CHECK(verified.claims.value(u"role").isString());
}

void signedClaims(const QByteArray& data)
{
    const QJsonDocument claims = QJsonDocument::fromJson(data);
    if (!claims.isObject()) return;
    // Signing first carries the claims past the signature check, which random bytes would hardly
    // pass. They may still be refused for what they hold, such as an expiry in the past.
    const Jwt::Verified verified = Jwt::verify(Jwt::sign(claims.object(), secret), secret, now);
    FUZZ_CHECK(verified.error != Jwt::Error::Malformed && verified.error != Jwt::Error::BadSignature);
    if (verified.error == Jwt::Error::Expired) FUZZ_CHECK(verified.expiredFor >= 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::quietMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto [selector, rest] = Fuzz::select(data, size, 5);
    switch (selector) {
    case 0: request(rest); break;
    case 1: chunkedBody(rest); break;
    case 2: multipartBody(rest); break;
    case 3: token(rest); break;
    case 4: signedClaims(rest); break;
    }
    return 0;
}
