// Diagnostics: the spool's batch files as DiagSpool recovers and reads them, the upload body made
// from them, the sanitizer, the error fields taken from server answers and the upload decision.
// First byte: 0 a leftover open batch, 1 a sealed batch, 2 text to scrub, 3 an error body of a
// server answer, 4 one event line, 5 the diagnostics server's answer ("status\nRetry-After\nbody").

#include "FuzzSupport.h"

#include "QuorrelCore/DiagPayload.h"
#include "QuorrelCore/DiagSanitizer.h"
#include "QuorrelCore/DiagSpool.h"
#include "QuorrelCore/DiagUploadDecision.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextBoundaryFinder>

namespace {

// Feeds the diagnostics code one kind of input per run: the first byte modulo 6 picks a helper and
// the other bytes go to it. Input that the code under test rejects ends quietly, while a result
// that breaks one of the checks aborts. Spool inputs pass through a real file in folder, which
// LLVMFuzzerInitialize sets before the first input and readSpool empties and refills. Events found
// in a batch go through the same checkEvent that takes a lone event line.
QString folder;
const QString batchName = QStringLiteral("/batch-0b1e5c2a-7d44-4c51-9a0e-3f6b2d8e9c10.jsonl");

// Works on code points, because a format character above U+FFFF is a surrogate pair in UTF-16 and
// its halves have another category. Newlines, tabs and the zero width joiner (U+200D) all count.
bool hasControlCharacters(const QString& text)
{
    for (const char32_t c : text.toUcs4()) {
        const auto category = QChar::category(c);
        if (category == QChar::Other_Control || category == QChar::Other_Format) return true;
    }
    return false;
}

// Counts what a reader sees as one character, so "e" followed by a combining accent is 1, not 2.
// The finder returns -1 past the end, which gives 0 for empty text.
int graphemes(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0) ++count;
    return count;
}

// An accepted line must be writable again as a JSON object, and its fields must keep to the count
// and key rules once sanitized, whatever they held before.
void checkEvent(const QByteArray& line)
{
    const auto event = DiagEvent::fromJson(line);
    if (!event) return;
    (void)event->localDescription();
    const auto written = event->jsonLine();
    FUZZ_CHECK(written.has_value());
    FUZZ_CHECK(QJsonDocument::fromJson(*written).isObject());
    if (event->f) {
        const DiagFields clean = DiagSanitizer::sanitize(*event->f);
        FUZZ_CHECK(int(clean.size()) <= DiagNames::maxFields);
        for (const auto& [key, value] : clean) FUZZ_CHECK(DiagNames::isValidKey(key));
    }
}

void readSpool(const QByteArray& contents, const QString& fileName)
{
    // One process runs many inputs, so the files of the previous one must go first. The removal
    // takes the folder too, and writeFile would abort without it.
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    Fuzz::writeFile(folder + fileName, contents);
    // Created after the file is written, so the spool meets it as something already on disk. The
    // fixed clock makes a saved input repeat the same way on another day.
    DiagSpool spool(folder, 5, 30 * 86400, 100, 1 << 20, [] { return qint64(1'700'000'000'000); });
    const DiagDevice device = DiagDevice::make(
        QStringLiteral("0B1E5C2A-7D44-4C51-9A0E-3F6B2D8E9C10"), QStringLiteral("linux"), QStringLiteral("0.1.0"),
        QStringLiteral("1"), QStringLiteral("Debian 12"), QStringLiteral("PC"), QStringLiteral("Desk"));
    for (const DiagSpool::Batch& batch : spool.sealedBatches()) {
        const auto read = spool.read(batch);
        if (!read) continue;
        for (const QByteArray& line : read->events) checkEvent(line);
        const auto body = DiagPayload::body(batch.id, 1'700'000'000'000, device, read->events);
        if (!body) continue;
        // The server refuses the whole batch when its body is not JSON.
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(*body, &error);
        FUZZ_CHECK(error.error == QJsonParseError::NoError && document.isObject());
        FUZZ_CHECK(document.object().value(u"events").toArray().size() <= DiagPayload::maxEvents);
    }
}

void scrub(const QByteArray& data)
{
    // quint8 keeps the limit within 0 to 255: the bytes 03 61 62 63 64 allow 3 characters of
    // "abcd".
    const int limit = data.isEmpty() ? 0 : quint8(data[0]);
    const QString text = QString::fromUtf8(data.mid(1));
    const QString scrubbed = DiagSanitizer::scrub(text, limit);
    FUZZ_CHECK(graphemes(scrubbed) <= limit);
    FUZZ_CHECK(!hasControlCharacters(scrubbed));
    (void)DiagSanitizer::scrubLocal(text);
    const QString prefix = DiagSanitizer::firstCharacters(text, limit);
    FUZZ_CHECK(text.startsWith(prefix));
    if (const auto code = DiagSanitizer::errorCode(text)) FUZZ_CHECK(*code == text.trimmed() && code->size() <= 48);
}

void errorBody(const QByteArray& data)
{
    for (const auto& [key, value] : DiagErrorFields::httpBodyFields(data)) {
        FUZZ_CHECK(key == u"err_code" || key == u"err_msg");
        FUZZ_CHECK(value.isString());
        // An absent result does not equal the value, so a code must pass errorCode and come back
        // unchanged.
        if (key == u"err_code") FUZZ_CHECK(DiagSanitizer::errorCode(value.toString()) == value.toString());
        if (key == u"err_msg") FUZZ_CHECK(graphemes(value.toString()) <= DiagSanitizer::maxHTTPMessageLength);
    }
}

void serverAnswer(const QByteArray& data)
{
    const QList<QByteArray> pieces = data.split('\n');
    bool ok = false;
    const int status = pieces.value(0).toInt(&ok);
    const std::optional<QString> retryAfter =
        pieces.size() > 1 ? std::optional(QString::fromUtf8(pieces[1])) : std::nullopt;
    // Cut from data, not from pieces, so newlines within the body survive. For "503\n120\nbusy"
    // the start is 3 + 3 + 2 = 8, which leaves "busy"; with fewer lines it lies past the end and
    // the body is empty.
    const QByteArray body = data.mid(pieces.value(0).size() + pieces.value(1).size() + 2);
    const DiagUploadDecision decision =
        DiagUploadDecision::decide(ok ? std::optional(status) : std::nullopt, body, retryAfter);
    if (decision.retryAfter) FUZZ_CHECK(*decision.retryAfter >= 0 && *decision.retryAfter <= 86400);
    if (decision.pauseFor) FUZZ_CHECK(*decision.pauseFor >= 60);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::quietMessages();
    folder = Fuzz::scratchFolder(QStringLiteral("diag"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Empty input gives selector -1, which matches no case.
    const auto [selector, rest] = Fuzz::select(data, size, 6);
    switch (selector) {
    case 0: readSpool(rest, QStringLiteral("/open.jsonl")); break;
    case 1: readSpool(rest, batchName); break;
    case 2: scrub(rest); break;
    case 3: errorBody(rest); break;
    case 4: checkEvent(rest); break;
    case 5: serverAnswer(rest); break;
    }
    return 0;
}
