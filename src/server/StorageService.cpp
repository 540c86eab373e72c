/*
 * Turns storage requests into uploads and downloads of objects, each kept as a row in the object
 * records and a file found through the row's id. handle splits the path into bucket and name,
 * checks the token and the bucket, and picks upload or download by method. upload takes the
 * content from memory or a spool file, puts it in place and ends in finishUpload, which hashes the
 * stored file and records the row. download goes from row to file and sends back the type and
 * cache values kept at upload. Refusals share the body format built by storageError.
 */
#include "StorageService.h"

#include "Multipart.h"
#include "PrivateFiles.h"
#include "RowRules.h"
#include "Timestamps.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QTimeZone>
#include <QUuid>
#include <cstdio>
#include <unistd.h>

namespace {


// Storage answers most errors with HTTP 400 and the real status as a string in the body.
HttpReply storageError(const QString& status, const QString& code, const QString& error, const QString& message,
                       int httpStatus = 400)
{
    return HttpReply::orderedJson(httpStatus,
                                  {{QStringLiteral("statusCode"), status},
                                   {QStringLiteral("error"), error},
                                   {QStringLiteral("message"), message},
                                   {QStringLiteral("code"), code}});
}

HttpReply databaseFailure(const QString& error)
{
    // The database's own message goes to the server's stderr; the client gets a general text.
    std::fprintf(stderr, "trov-server: database: %s\n", qPrintable(error));
    return storageError(QStringLiteral("500"), QStringLiteral("DatabaseError"), QStringLiteral("internal"),
                        QStringLiteral("Could not reach the object records"), 500);
}

HttpReply noSuchBucket()
{
    return storageError(QStringLiteral("404"), QStringLiteral("NoSuchBucket"), QStringLiteral("Bucket not found"),
                        QStringLiteral("Bucket not found"));
}

// Goes out as HTTP 400 with "404" in the body, because storageError's default httpStatus applies
// here. download also uses this answer for names the caller may not reach.
HttpReply noSuchKey()
{
    return storageError(QStringLiteral("404"), QStringLiteral("NoSuchKey"), QStringLiteral("not_found"),
                        QStringLiteral("Object not found"));
}

HttpReply rlsDenied()
{
    return storageError(QStringLiteral("403"), QStringLiteral("AccessDenied"), QStringLiteral("Unauthorized"),
                        QStringLiteral("new row violates row-level security policy"));
}

// Empty when the token holds, so a caller returns whatever it contains. A revoked token gets the
// same answer as an expired one; Malformed and MissingClaims share the default branch.
std::optional<HttpReply> tokenProblem(const Caller& caller)
{
    switch (caller.problem) {
    case Caller::Problem::None: return std::nullopt;
    case Caller::Problem::Expired:
    case Caller::Problem::Revoked:
        return storageError(QStringLiteral("403"), QStringLiteral("AccessDenied"), QStringLiteral("Unauthorized"),
                            QStringLiteral("\"exp\" claim timestamp check failed"));
    case Caller::Problem::BadSignature:
        return storageError(QStringLiteral("403"), QStringLiteral("AccessDenied"), QStringLiteral("Unauthorized"),
                            QStringLiteral("signature verification failed"));
    default:
        return storageError(QStringLiteral("403"), QStringLiteral("AccessDenied"), QStringLiteral("Unauthorized"),
                            QStringLiteral("Invalid Compact JWS"));
    }
}

// An empty key fails too, since the pattern wants at least one character. "u1/a..b" passes, while
// "u1//b", "u1/../b" and a key with a leading or trailing slash are refused by the segment check.
bool validKey(const QString& key)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_/!.*'() &$=@;:+,?-]+$"));
    if (key.size() > 1024 || !pattern.match(key).hasMatch()) return false;
    // Names are stored as given: "." and ".." segments (and empty ones) would make two
    // spellings of one path, so they are refused, as the client's address check does.
    for (const QStringView segment : QStringView(key).split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) return false;
    }
    return true;
}

HttpReply invalidKey(const QString& name)
{
    return storageError(QStringLiteral("400"), QStringLiteral("InvalidKey"), QStringLiteral("InvalidKey"),
                        QStringLiteral("Invalid key: %1").arg(name));
}

// A MIME type as it will be written back in Content-Type: a type/subtype token and parameters.
bool validMime(const QByteArray& mime)
{
    static const QRegularExpression pattern(QStringLiteral(
        R"(^[A-Za-z0-9!#$&^_.+-]+/[A-Za-z0-9!#$&^_.+-]+( *; *[A-Za-z0-9!#$&^_.+-]+=("[ -~]*"|[A-Za-z0-9!#$&^_.+-]+))*$)"));
    // fromLatin1 maps each byte to one character, so a byte above 0x7e reaches the pattern as
    // itself and is refused. "text/plain; charset=utf-8" passes, "text" does not.
    return mime.size() <= 255 && pattern.match(QString::fromLatin1(mime)).hasMatch();
}

// A Cache-Control value written back on download: printable ASCII only.
bool validCacheControl(const QByteArray& value)
{
    if (value.isEmpty() || value.size() > 255) return false;
    for (char c : value) {
        // Bytes from 0x80 up are refused whether char is signed or not: as negative values they
        // fall below 0x20, as positive ones they exceed 0x7e.
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

// Takes one to ten ASCII digits, with no sign, space or decimal point, so the text can be put
// behind "max-age=" unchanged.
bool isDigits(const QByteArray& text)
{
    if (text.isEmpty() || text.size() > 10) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The C locale keeps day and month names English on any system, and UTC is needed because "GMT" is
// fixed text in the format. An input of 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
QByteArray httpDate(qint64 micros)
{
    return QLocale::c()
        .toString(QDateTime::fromMSecsSinceEpoch(micros / 1000, QTimeZone::utc()),
                  QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"))
        .toLatin1();
}

} // namespace

StorageService::StorageService(ServerContext& context)
    : m_context(context)
{
}

std::optional<HttpReply> StorageService::refuseCaller(const Caller& caller) { return tokenProblem(caller); }

HttpReply StorageService::tooLarge()
{
    return storageError(QStringLiteral("413"), QStringLiteral("EntityTooLarge"), QStringLiteral("Payload too large"),
                        QStringLiteral("The object exceeded the maximum allowed size"), 413);
}

// For example, GET "object/authenticated/clipboard-files/u1/a.png" gives bucket "clipboard-files"
// and name "u1/a.png". The route is checked before the token, so an unknown route answers 404 even
// with a bad token; bucket and method are judged only after the token holds.
HttpReply StorageService::handle(const HttpRequest& request, const QString& path, const Caller& caller)
{
    static const QString objectPrefix = QStringLiteral("object/");
    if (!path.startsWith(objectPrefix))
        return storageError(QStringLiteral("404"), QStringLiteral("not_found"), QStringLiteral("Not Found"),
                            QStringLiteral("Route not found"), 404);
    QString rest = path.mid(objectPrefix.size());
    bool authenticatedRoute = false;
    if (request.method == "GET" && rest.startsWith(QLatin1String("authenticated/"))) {
        // 14 is the length of "authenticated/", slash included.
        rest = rest.mid(14);
        authenticatedRoute = true;
    }
    // Only the first slash separates: later ones stay in the name. Without a slash the name is
    // empty, which both upload and download refuse as an invalid key.
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    const QString bucket = slash < 0 ? rest : rest.left(slash);
    const QString name = slash < 0 ? QString() : rest.mid(slash + 1);
    if (auto problem = tokenProblem(caller)) return *problem;
    if (request.method == "POST" || request.method == "PUT") {
        if (bucket != bucketName) return noSuchBucket();
        return upload(request, bucket, name, caller, request.method == "PUT");
    }
    if (request.method == "GET" || request.method == "HEAD") {
        // An anonymous caller on the plain route is told the bucket does not exist. On the
        // authenticated route the request goes on, and download decides by RowRules.
        if (bucket != bucketName || (caller.principal.role == Principal::Role::Anon && !authenticatedRoute))
            return noSuchBucket();
        return download(request, bucket, name, caller);
    }
    return storageError(QStringLiteral("405"), QStringLiteral("InvalidRequest"), QStringLiteral("Method Not Allowed"),
                        QStringLiteral("Method not allowed"), 405);
}

// Checks run from cheap to costly: name, content and headers first, then access, then the
// database, and the disk is written last. A refused request therefore leaves the stored object as
// it was.
HttpReply StorageService::upload(const HttpRequest& request, const QString& bucket, const QString& name,
                                 const Caller& caller, bool update)
{
    if (name.isEmpty() || !validKey(name)) return invalidKey(name);
    // The body is in memory for small requests and in a private spool file for large ones.
    QFile spool(request.bodyFile);
    // mapped will point straight into the file mapping without copying it, so it is usable only
    // while view stays mapped. Being declared after spool, it is destroyed first.
    QByteArray mapped;
    const uchar* view = nullptr;
    if (!request.bodyFile.isEmpty()) {
        if (!spool.open(QIODevice::ReadWrite))
            return storageError(QStringLiteral("500"), QStringLiteral("InternalError"), QStringLiteral("internal"),
                                QStringLiteral("Could not read the upload"), 500);
        // An empty file cannot be mapped, so it is skipped and view stays null. The body is then
        // empty and ends at the "No content provided" check.
        if (spool.size() > 0 && !(view = spool.map(0, spool.size())))
            return storageError(QStringLiteral("500"), QStringLiteral("InternalError"), QStringLiteral("internal"),
                                QStringLiteral("Could not read the upload"), 500);
        mapped = QByteArray::fromRawData(reinterpret_cast<const char*>(view), spool.size());
    }
    // A reference to one of the two arrays, not a copy. For a spooled request it is mapped itself,
    // so clearing mapped empties body as well.
    const QByteArray& body = request.bodyFile.isEmpty() ? request.body : mapped;
    qsizetype contentOffset = 0;
    qsizetype contentSize = body.size();
    QByteArray mime = request.header("content-type");
    QByteArray cacheControl = request.header("cache-control");
    if (const auto boundary = Multipart::boundary(mime)) {
        // Form uploads: the first file part is the object; "cacheControl" and
        // "contentType" fields override the defaults.
        const auto parts = Multipart::parse(body, *boundary, false);
        if (!parts)
            return storageError(QStringLiteral("400"), QStringLiteral("InvalidRequest"),
                                QStringLiteral("InvalidRequest"), QStringLiteral("Malformed form data"));
        // Starting from zero makes a form without a file part fail the empty-content check below.
        // The type is cleared because the request header describes the form, not the object in it.
        contentSize = 0;
        mime.clear();
        std::optional<QByteArray> fieldMime;
        bool found = false;
        for (const Multipart::Part& part : *parts) {
            // Later file parts do not replace the first one; they fall through to the name checks
            // like other parts. Offsets count from the start of body.
            if (part.isFile && !found) {
                found = true;
                contentOffset = part.offset;
                contentSize = part.size;
                mime = part.contentType;
            } else if (part.name == "cacheControl") {
                const QByteArray seconds = body.mid(part.offset, std::min<qsizetype>(part.size, 64)).trimmed();
                if (!isDigits(seconds))
                    return storageError(QStringLiteral("400"), QStringLiteral("InvalidRequest"),
                                        QStringLiteral("InvalidRequest"),
                                        QStringLiteral("cacheControl must be a number of seconds"));
                cacheControl = "max-age=" + seconds;
            } else if (part.name == "contentType") {
                // The cut at 256 bytes is one above validMime's limit of 255, so an overlong type
                // is still refused instead of being shortened into a valid one.
                fieldMime = body.mid(part.offset, std::min<qsizetype>(part.size, 256));
            }
        }
        // Applied after the loop so that the field wins over the file part's own type whichever
        // comes first in the form.
        if (fieldMime) mime = *fieldMime;
    }
    if (contentSize == 0)
        return storageError(QStringLiteral("400"), QStringLiteral("InvalidRequest"), QStringLiteral("InvalidRequest"),
                            QStringLiteral("No content provided"));
    // Measures the object alone, without the form around it. A size equal to the limit is
    // accepted.
    if (contentSize > m_context.options().uploadLimit) return tooLarge();
    // An empty type passes, since finishUpload fills in a default; the same holds for an empty
    // cache control below.
    if (!mime.isEmpty() && !validMime(mime))
        return storageError(
            QStringLiteral("415"), QStringLiteral("InvalidMimeType"), QStringLiteral("invalid_mime_type"),
            QStringLiteral("mime type %1 is not supported").arg(QString::fromUtf8(mime.toPercentEncoding("/;=+ "))));
    if (!cacheControl.isEmpty() && !validCacheControl(cacheControl))
        return storageError(QStringLiteral("400"), QStringLiteral("InvalidRequest"), QStringLiteral("InvalidRequest"),
                            QStringLiteral("Invalid cache control"));
    const Principal& who = caller.principal;
    // Decided before the lookup, so the answer for a name out of reach does not depend on whether
    // an object exists there.
    if (!RowRules::canReachObject(bucket, name, who)) return rlsDenied();
    // PUT may replace without the header; POST needs "x-upsert" to be exactly "true".
    const bool upsert = update || request.header("x-upsert") == "true";
    const auto existing = m_context.objects().find(bucket, name);
    // Two layers: the outer result says whether the query worked, the inner optional whether there
    // is such an object. An object not found is no database error.
    if (!existing) return databaseFailure(existing.error());
    const std::optional<ObjectStore::Object>& found = existing.value();
    if (found && !upsert)
        return storageError(QStringLiteral("409"), QStringLiteral("KeyAlreadyExists"), QStringLiteral("Duplicate"),
                            QStringLiteral("The resource already exists"));
    if (!found && update) return noSuchKey();
    // A replacement keeps the id and creation time, so target below is the file already in use and
    // only the update time moves.
    const QString id = found ? found->id : QUuid::createUuid().toString(QUuid::WithoutBraces);
    const qint64 now = Timestamps::nowMicros();
    const qint64 createdAt = found ? found->createdAt : now;
    const QByteArrayView content(body.constData() + contentOffset, contentSize);
    const QString target = m_context.objects().fileOf(id);
    bool stored = false;
    // True only if the object fills the whole spool file. A file part inside a form has boundary
    // lines around it and takes the copying path below.
    if (!request.bodyFile.isEmpty() && contentOffset == 0 && contentSize == spool.size()) {
        // A raw upload: the spool file is the object; sync it and move it into place.
        spool.unmap(const_cast<uchar*>(view));
        // From here on neither body nor content may be read: the memory they pointed to is
        // unmapped.
        view = nullptr;
        mapped.clear();
        // The order matters: the data reaches the disk before the file takes its final name, and a
        // failed step stops the ones after it. rename replaces an existing target in one step but
        // works only within one file system; otherwise the upload ends in the 500 below.
        stored = spool.flush() && ::fsync(spool.handle()) == 0
            && ::rename(QFile::encodeName(request.bodyFile).constData(), QFile::encodeName(target).constData()) == 0;
        if (stored) {
            spool.close();
            return finishUpload(bucket, name, id, who, mime, cacheControl, target, createdAt, now);
        }
        return storageError(QStringLiteral("500"), QStringLiteral("InternalError"), QStringLiteral("internal"),
                            QStringLiteral("Could not store the object"), 500);
    }
    if (!PrivateFiles::write(target, content.toByteArray()))
        return storageError(QStringLiteral("500"), QStringLiteral("InternalError"), QStringLiteral("internal"),
                            QStringLiteral("Could not store the object"), 500);
    return finishUpload(bucket, name, id, who, mime, cacheControl, target, createdAt, now);
}

// Expects the content to be at file already. Size and hash are read from there, so both upload
// paths record what was really stored.
HttpReply StorageService::finishUpload(const QString& bucket, const QString& name, const QString& id,
                                       const Principal& who, QByteArray mime, QByteArray cacheControl,
                                       const QString& file, qint64 createdAt, qint64 now)
{
    if (mime.isEmpty()) mime = "application/octet-stream";
    if (cacheControl.isEmpty()) cacheControl = "no-cache";
    QFile stored(file);
    QCryptographicHash md5(QCryptographicHash::Md5);
    // addData reads from the open file piece by piece, so a large object need not fit in memory.
    if (!stored.open(QIODevice::ReadOnly) || !md5.addData(&stored))
        return storageError(QStringLiteral("500"), QStringLiteral("InternalError"), QStringLiteral("internal"),
                            QStringLiteral("Could not store the object"), 500);
    // The quotes belong to the ETag syntax and are stored with the hash, so download can send the
    // value unchanged.
    const QByteArray etag = '"' + md5.result().toHex() + '"';
    // The owner stays empty when the caller is not a user.
    const ObjectStore::Object object{id,
                                     who.isUser() ? who.userId : QString(),
                                     QString::fromUtf8(mime),
                                     QString::fromUtf8(cacheControl),
                                     stored.size(),
                                     QString::fromLatin1(etag),
                                     createdAt,
                                     now};
    // The row comes after the file because download starts from the row: a new object cannot be
    // found before its content is in place.
    if (const auto recorded = m_context.objects().record(bucket, name, object); !recorded) {
        std::fprintf(stderr, "trov-server: database: %s\n", qPrintable(recorded.error()));
        return storageError(QStringLiteral("500"), QStringLiteral("DatabaseError"), QStringLiteral("internal"),
                            QStringLiteral("Could not record the object"), 500);
    }
    return HttpReply::json(
        200, QJsonObject{{QStringLiteral("Id"), id}, {QStringLiteral("Key"), bucket + QLatin1Char('/') + name}});
}

HttpReply StorageService::download(const HttpRequest& request, const QString& bucket, const QString& name,
                                   const Caller& caller)
{
    if (!validKey(name)) return invalidKey(name);
    // Answers as if the object were missing, so a caller cannot tell another user's object from
    // one that does not exist. upload says openly that access is denied.
    if (!RowRules::canReachObject(bucket, name, caller.principal)) return noSuchKey();
    const auto found = m_context.objects().find(bucket, name);
    if (!found) return databaseFailure(found.error());
    if (!found.value()) return noSuchKey();
    const ObjectStore::Object& object = *found.value();
    const QString path = m_context.objects().fileOf(object.id);
    // A row whose file is gone counts as a missing object, found out here before a reply promises
    // a body.
    if (!QFile::exists(path)) return noSuchKey();
    // The front streams the file; a HEAD answer carries no body.
    HttpReply reply;
    if (request.method != "HEAD") reply.bodyFile = path;
    reply.header("Content-Type", object.mime.toUtf8());
    reply.header("Cache-Control", object.cacheControl.toUtf8());
    reply.header("ETag", object.etag.toUtf8());
    reply.header("Last-Modified", httpDate(object.updatedAt));
    reply.header("Accept-Ranges", "bytes");
    reply.header("X-Robots-Tag", "none");
    return reply;
}
