/*
 * Moves images and files between this computer and storage in sealed form. Sending goes from
 * uploadImage() or uploadFile() through uploadToStorage(), which seals the bytes and uploads them,
 * to pushFileEntry(), which encrypts the label and queues the entry that points at the object.
 * Receiving starts in handleIncomingFile(), which downloads, opens, and then either puts a picture
 * on the clipboard or saves a file and offers it there. File access, sealing, opening and decoding
 * run on the thread pool with captured values only, while members are used on the object's own
 * side. Since the object can go away during a co_await, a QPointer is tested before members are
 * used again.
 */
#include "Attachments.h"

#include "account/AuthService.h"
#include "backend/BackendClient.h"
#include "clipboard/CaptureLoop.h"
#include "clipboard/ClipboardManager.h"
#include "clipboard/ImageData.h"
#include "diag/Log.h"
#include "history/HistoryStore.h"
#include "platform/Clipboard.h"
#include "settings/Config.h"
#include "settings/Paths.h"
#include "sync/Outgoing.h"
#include "sync/SyncDiag.h"
#include "sync/SyncServices.h"

#include "QuorrelCore/DiagSanitizer.h"
#include "QuorrelCore/SyncKeyStoring.h"
#include "TrovCore/AttachmentCrypto.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <memory>
#include <utility>
#include <variant>

namespace {

using Failure = Attachments::Failure;

const QString bucket = QStringLiteral("clipboard-files");
// Shared by uploads and downloads; each adds its own five minute limit and its own cap on the
// answer's size.
constexpr std::chrono::seconds requestTimeout{60};
// An upload is answered with a small JSON body.
const HttpLimits uploadLimits{requestTimeout, std::chrono::minutes(5), 64 * 1024};
const QByteArray pngSignature = QByteArrayLiteral("\x89PNG\r\n\x1a\n");

// There is no default case, so a compiler can point out a newly added enumerator; the one that
// breaks out gets the general sentence at the end.
QString describe(E2ECryptoError error)
{
    switch (error) {
    case E2ECryptoError::invalidKey: return QStringLiteral("The clipboard key is not valid.");
    case E2ECryptoError::invalidCiphertext: return QStringLiteral("The attachment is damaged.");
    case E2ECryptoError::decryptFailed:
        return QStringLiteral("The attachment does not open with this computer's clipboard key.");
    case E2ECryptoError::invalidPairingURL: break;
    }
    return QStringLiteral("The attachment could not be opened.");
}

// The variant holds either a TrovError or an E2ECryptoError, so once the first test fails std::get
// cannot throw for a wrong type. unsafeAddress keeps its default here, unlike in the TrovError
// overload.
Failure failureOf(const AttachmentCrypto::Error& error)
{
    if (const auto* trov = std::get_if<TrovError>(&error)) return {SyncDiag::errorFields(*trov), trov->description()};
    const E2ECryptoError crypto = std::get<E2ECryptoError>(error);
    return {SyncDiag::errorFields(crypto), describe(crypto)};
}

Failure failureOf(const TrovError& error)
{
    // The third value marks an address that was refused as such; authorisedDownload() uses it to
    // record the stage "url_validation" instead of "auth".
    return {SyncDiag::errorFields(error), error.description(), error.kind() == TrovError::Kind::unsafeFile};
}

Failure failureOf(const AuthError& error)
{
    switch (error.kind) {
    case AuthError::Kind::notSignedIn: return {SyncDiag::errorFields(error), TrovError::signedOut().description()};
    case AuthError::Kind::notConfigured:
        return {SyncDiag::errorFields(error), TrovError::notConfigured().description()};
    case AuthError::Kind::backend: return {SyncDiag::errorFields(error), describe(error.backend)};
    // Other kinds are shown to the user as being signed out, while the diagnostic fields still
    // carry the actual error.
    default: return {SyncDiag::errorFields(error), TrovError::signedOut().description()};
    }
}

Failure failureOf(const HttpResponse& response)
{
    const BackendError error = BackendError::fromResponse(response);
    return {SyncDiag::errorFields(error), describe(error)};
}

Failure fileFailure(QFileDevice::FileError error, const QString& message)
{
    // The message serves twice, as a diagnostic field next to the numeric code and as the
    // description shown or logged.
    return {SyncDiag::errorFields(QStringLiteral("FileError"), qint64(error), message), message};
}

// The image part of an opened attachment: PNG bytes as the history keeps them (other image
// types re-encoded) and the decoded size; nothing when the bytes are no image.
struct DecodedImage {
    QByteArray png;
    QSize size;
};

std::optional<DecodedImage> decodeImage(const QByteArray& bytes)
{
    const QImage image = QImage::fromData(bytes);
    if (image.isNull()) return std::nullopt;
    // The signature is tested only after decoding succeeded, so data that merely starts like a PNG
    // is not passed on. A real PNG keeps its exact bytes, with no second encoding.
    if (bytes.startsWith(pngSignature)) return DecodedImage{bytes, image.size()};
    QByteArray png;
    QBuffer buffer(&png);
    // The buffer writes straight into `png`; a failed encoding counts as no image at all, so no
    // partly written PNG leaves here.
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return std::nullopt;
    return DecodedImage{png, image.size()};
}

// Writes `bytes` into `folder` under `name`, or "name (1).ext", "name (2).ext", … when taken:
// through a temporary file that is renamed without replacing anything. The path written.
Expected<QString, Failure> saveWithoutOverwriting(const QString& folder, const QString& name, const QByteArray& bytes)
{
    // mkpath() also succeeds when the folder is already there, so only a folder that cannot be
    // made ends here.
    if (!QDir().mkpath(folder))
        return fileFailure(QFileDevice::OpenError, QStringLiteral("The Downloads folder cannot be created."));
    // The temporary file lies in the target folder itself, so the later rename does not have to
    // cross file systems, and the random part keeps parallel downloads apart.
    QFile part(folder + QStringLiteral("/.trov-") + QUuid::createUuid().toString(QUuid::WithoutBraces)
               + QStringLiteral(".part"));
    const auto failed = [&part] {
        // The error has to be read before remove(), which resets the file's error state.
        const Failure failure = fileFailure(part.error(), part.errorString());
        part.remove();
        return failure;
    };
    // Does not go through failed(): when NewOnly refuses an existing file, that file is not ours
    // to remove.
    if (!part.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return fileFailure(part.error(), part.errorString());
    // flush() brings out write errors still hidden by buffering, such as a full disk, before the
    // file gets its final name.
    if (part.write(bytes) != bytes.size() || !part.flush()) return failed();
    part.close();
    for (int n = 0; n < 10000; ++n) {
        const QString target = folder + u'/' + Attachments::numberedFileName(name, n);
        // Refuses an existing target, also one that appears meanwhile.
        if (part.rename(target)) return target;
        // The rename failed although the name is free, so the cause is something else, and trying
        // further numbers would not help. If the name is taken, the loop goes on with the next
        // number.
        if (!QFileInfo::exists(target)) return failed();
    }
    part.remove();
    return fileFailure(QFileDevice::RenameError, QStringLiteral("Too many files of this name in Downloads."));
}

} // namespace

// The plain bytes of an upload: an image in memory, or a file read only once its size passed.
struct Attachments::Source {
    // Filled for an image; stays empty when `path` is set.
    QByteArray bytes;
    // When not empty, the worker in uploadToStorage() reads this file and does not use `bytes`.
    QString path;
    // Known before anything is read, for the early limit check. For a file it comes from the
    // directory entry and may be outdated by the time of reading.
    qint64 size = 0;
};

// Result of a finished upload: `address` is the fully encoded object URL that goes into the
// entry's file_url.
struct Attachments::Uploaded {
    QString address;
    qint64 plainSize = 0; // as read, which for a file may differ from what the stat said
};

Attachments::Attachments(ClipboardManager& manager, const SyncServices& services, QObject* parent)
    : QObject(parent)
    , m_manager(manager)
    , m_services(services)
{
}

// Judges by the extension alone and never opens the file. An unknown extension and an invalid type
// both end as application/octet-stream.
QString Attachments::getMimeType(const QString& fileName)
{
    const QMimeType type = QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    return type.isValid() && !type.isDefault() ? type.name() : QStringLiteral("application/octet-stream");
}

// Reduces a received name to its last path component, so that it cannot lead out of the download
// folder. "a/b/x.txt" gives "x.txt" and "docs/" gives "docs", while "../..", a blank name and a
// missing one give "clipboard_file".
QString Attachments::sanitizedFileName(const std::optional<QString>& name)
{
    const QStringList pieces = name ? name->split(u'/', Qt::SkipEmptyParts) : QStringList();
    const QString trimmed = pieces.isEmpty() ? QString() : pieces.last().trimmed();
    if (trimmed.isEmpty() || trimmed == u"." || trimmed == u"..") return QStringLiteral("clipboard_file");
    return trimmed;
}

QString Attachments::numberedFileName(const QString& name, int n)
{
    if (n == 0) return name;
    // The number goes before the last extension: "report.pdf" with 2 becomes "report (2).pdf", and
    // "a.tar.gz" with 1 becomes "a.tar (1).gz".
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString suffix = QStringLiteral(" (%1)").arg(n);
    // Without a dot, or with the only dot in front, the whole name counts as the stem: ".profile"
    // with 1 becomes ".profile (1)".
    if (dot <= 0) return name + suffix;
    return name.left(dot) + suffix + name.mid(dot);
}

// Takes its arguments by value, because the coroutine outlives the caller's expression. The same
// `item` id marks the diagnostics and the pushed entry, so both can be matched.
QCoro::Task<> Attachments::uploadImage(QByteArray data, QString mimeType, QString ext, QUuid item)
{
    QPointer<Attachments> self(this);
    // Read once before suspending, so the name and the entry below carry the same user even if the
    // account changes during the upload.
    const QString userId = m_services.auth.userId();
    const QString name = userId + u'/' + QString::number(QDateTime::currentSecsSinceEpoch()) + u'.' + ext;
    // Must be taken before `data` is moved into the source.
    const qint64 size = data.size();
    // Built before the co_await: GCC 12 may destroy a braced temporary inside one twice.
    Source source{std::move(data), {}, size};
    const auto uploaded = co_await uploadToStorage(std::move(source), mimeType, item);
    // The object may have been destroyed during the upload; nothing after this point may use
    // members unless the pointer still holds.
    if (!self) co_return;
    if (!uploaded) {
        SyncDiag::record(
            QStringLiteral("item.send.failed"), DiagLevel::error, item,
            {{QStringLiteral("stage"), QStringLiteral("upload")}, {QStringLiteral("kind"), QStringLiteral("image")}});
        Q_EMIT notice({QStringLiteral("Failed to upload image"), StatusTone::bad});
        co_return;
    }
    ClipboardEntry entry;
    entry.id = item;
    entry.user_id = userId;
    entry.content = QStringLiteral("[Image]");
    entry.content_type = mimeType;
    entry.device_source = m_services.config.deviceName();
    entry.file_url = uploaded->address;
    entry.file_name = name;
    entry.file_size = size;
    co_await pushFileEntry(std::move(entry));
}

// Like uploadImage(), but a file can also fail to be read, either here or later on the worker.
// Both cases go through readFailed, so they look the same to the user and in the diagnostics.
QCoro::Task<> Attachments::uploadFile(QUrl fileURL, QUuid item)
{
    QPointer<Attachments> self(this);
    const QString path = fileURL.toLocalFile();
    const QFileInfo info(path);
    const auto readFailed = [&](const Failure& failure) {
        Trov::log(QStringLiteral("Error reading file: ") + failure.description);
        SyncDiag::record(QStringLiteral("item.send.failed"), DiagLevel::error, item,
                         SyncDiag::merged({{QStringLiteral("stage"), QStringLiteral("read_file")},
                                           {QStringLiteral("kind"), QStringLiteral("file")}},
                                          failure.fields));
        Q_EMIT notice({QStringLiteral("Error reading file"), StatusTone::bad});
    };
    // Only the size is looked at here; the bytes are read on the thread pool once it passed.
    if (!info.exists() || !info.isFile()) {
        readFailed(fileFailure(QFileDevice::OpenError, QStringLiteral("The item is not a regular file.")));
        co_return;
    }
    const QString mimeType = getMimeType(info.fileName());
    Source source{{}, path, info.size()};
    const auto uploaded = co_await uploadToStorage(std::move(source), mimeType, item);
    if (!self) co_return;
    // Tested before the general failure: uploadToStorage() leaves an unreadable file unrecorded
    // and hands the cause back, so that it is reported as a reading error and not as an upload
    // error.
    if (!uploaded && uploaded.error().unreadable) {
        readFailed(*uploaded.error().unreadable);
        co_return;
    }
    if (!uploaded) {
        SyncDiag::record(
            QStringLiteral("item.send.failed"), DiagLevel::error, item,
            {{QStringLiteral("stage"), QStringLiteral("upload")}, {QStringLiteral("kind"), QStringLiteral("file")}});
        Q_EMIT notice({QStringLiteral("Failed to upload file"), StatusTone::bad});
        co_return;
    }
    ClipboardEntry entry;
    entry.id = item;
    entry.user_id = m_services.auth.userId();
    entry.content = QStringLiteral("[File: ") + info.fileName() + u']';
    entry.content_type = mimeType;
    entry.device_source = m_services.config.deviceName();
    entry.file_url = uploaded->address;
    entry.file_name = info.fileName();
    // The number of bytes actually sealed, not info.size(), since the file may have changed after
    // it was looked at.
    entry.file_size = uploaded->plainSize;
    co_await pushFileEntry(std::move(entry));
}

// Seals the source with the clipboard key and uploads the result. The cheap checks for user, key
// and size come first, then sealing on the thread pool, and the token last. Failures are recorded
// here with their stage, except an unreadable file, which travels back in UploadFailure for the
// caller to report.
QCoro::Task<Expected<Attachments::Uploaded, Attachments::UploadFailure>>
Attachments::uploadToStorage(Source source, QString mimeType, QUuid item)
{
    QPointer<Attachments> self(this);
    const auto failed = [&](const QString& stage, DiagFields fields = {}) {
        SyncDiag::record(QStringLiteral("upload.failed"), DiagLevel::error, item,
                         SyncDiag::merged({{QStringLiteral("stage"), stage}}, fields));
    };
    const QString userId = m_services.auth.userId();
    // The object address begins with the user id, so without one there is no place to upload to.
    if (userId.isEmpty()) {
        failed(QStringLiteral("no_uid"));
        co_return UploadFailure{};
    }
    auto stored = co_await m_services.syncKeys.load();
    if (!self) co_return UploadFailure{};
    // An error from the key store and an empty store are treated alike: nothing is uploaded
    // without a key.
    if (!stored || !stored->has_value()) {
        failed(QStringLiteral("key_missing"));
        co_return UploadFailure{};
    }
    const auto sealFailed = [&](const AttachmentCrypto::Error& error) {
        failed(QStringLiteral("seal"),
               SyncDiag::merged({{QStringLiteral("bytes_plain"), source.size}}, failureOf(error).fields));
    };
    // Too large a file is refused on its size alone, without reading a byte of it.
    if (source.size > AttachmentCrypto::maximumSize) {
        sealFailed(TrovError::tooLarge());
        co_return UploadFailure{};
    }

    struct Sealed {
        // Three outcomes: the sealed bytes, a sealing error, or a file that could not be read.
        // They stay apart because the last one is reported by the caller.
        std::variant<QByteArray, AttachmentCrypto::Error, Failure> result; // Failure: the file cannot be read
        qint64 plainSize = 0;
    };
    // Shared ownership lets the worker keep the key for as long as it runs, independent of this
    // coroutine.
    auto key = std::make_shared<SecretBytes>(std::move(**stored));
    // Captures values only and never `this`, because the Attachments object can be gone before the
    // worker ends. `source` is moved from here on; later code uses sealed.plainSize.
    QFuture<Sealed> sealing = QtConcurrent::run([source = std::move(source), key]() -> Sealed {
        QByteArray bytes = source.bytes;
        if (!source.path.isEmpty()) {
            QFile file(source.path);
            if (!file.open(QIODevice::ReadOnly)) return {fileFailure(file.error(), file.errorString()), 0};
            // One byte more than allowed is enough to tell that the file grew past the limit.
            bytes = file.read(AttachmentCrypto::maximumSize + 1);
            if (file.error() != QFileDevice::NoError) return {fileFailure(file.error(), file.errorString()), 0};
        }
        auto result = AttachmentCrypto::seal(bytes, key->view());
        // The count goes along with the error too, so the record shows the bytes really read
        // instead of the earlier size.
        if (!result) return {result.error(), bytes.size()};
        return {std::move(*result), bytes.size()};
    });
    Sealed sealed = co_await sealing;
    if (!self) co_return UploadFailure{};
    // Returned without a record; uploadFile() writes the one for this case.
    if (const auto* unreadable = std::get_if<Failure>(&sealed.result)) co_return UploadFailure{*unreadable};
    if (const auto* error = std::get_if<AttachmentCrypto::Error>(&sealed.result)) {
        failed(QStringLiteral("seal"),
               SyncDiag::merged({{QStringLiteral("bytes_plain"), sealed.plainSize}}, failureOf(*error).fields));
        co_return UploadFailure{};
    }
    const QByteArray body = std::get<QByteArray>(std::move(sealed.result));

    StorageClient& storage = m_services.auth.client().storage();
    // A random object name in the user's folder, so the address shows neither the file's name nor
    // its type. Without a configuration the QUrl stays invalid and the check below ends the
    // upload.
    const QUrl address = m_services.auth.configuration()
        ? storage.objectUrl(bucket, userId.toLower() + u'/'
                                + QUuid::createUuid().toString(QUuid::WithoutBraces).toLower() + QStringLiteral(".trov"))
        : QUrl();
    if (!address.isValid()) {
        failed(QStringLiteral("url"));
        co_return UploadFailure{};
    }
    // Requested only after sealing, so the time spent on a large file does not use up the token's
    // lifetime.
    const auto token = co_await accessToken();
    if (!self) co_return UploadFailure{};
    if (!token) {
        Trov::log(QStringLiteral("Error authorizing storage upload: ") + token.error().description);
        failed(QStringLiteral("auth"), token.error().fields);
        co_return UploadFailure{};
    }
    SyncDiag::record(QStringLiteral("upload.start"), DiagLevel::info, item,
                     {{QStringLiteral("bytes_plain"), sealed.plainSize},
                      {QStringLiteral("bytes_enc"), body.size()},
                      {QStringLiteral("mime"), mimeType}});
    QElapsedTimer elapsed;
    elapsed.start();
    const HttpResponse response = co_await storage.uploadExchange(*token, address, body, uploadLimits);
    if (!self) co_return UploadFailure{};
    const qint64 ms = elapsed.elapsed();
    // No HTTP answer arrived, so there is no status to record; the failure is logged as "network"
    // and upload.end is not written.
    if (!response.isHttp()) {
        const Failure failure = failureOf(response);
        Trov::log(QStringLiteral("Error uploading to storage: ") + failure.description);
        failed(QStringLiteral("network"), SyncDiag::merged({{QStringLiteral("ms"), ms}}, failure.fields));
        co_return UploadFailure{};
    }
    const bool success = response.isSuccess();
    DiagFields fields{{QStringLiteral("status"), qint64(response.status)}, {QStringLiteral("ms"), ms}};
    // The body is examined only for an unsuccessful answer, to add details to the record.
    if (!success) fields = SyncDiag::merged(fields, DiagErrorFields::httpBodyFields(response.body));
    SyncDiag::record(QStringLiteral("upload.end"), success ? DiagLevel::info : DiagLevel::warning, item, fields);
    // Only 200 counts as uploaded: a 201, for example, is recorded in upload.end but still returns
    // a failure.
    if (response.status != 200) co_return UploadFailure{};
    co_return Uploaded{address.toString(QUrl::FullyEncoded), sealed.plainSize};
}

// Finishes an entry whose object is already uploaded: encrypts its label, replaces the file name
// by its safeName() form and gives it to the outgoing side. Both upload paths end here, so changes
// to what leaves with an entry belong in this method.
QCoro::Task<> Attachments::pushFileEntry(ClipboardEntry entry)
{
    QPointer<Attachments> self(this);
    // Loaded again, because uploadToStorage() moved its own copy of the key into the worker.
    const auto stored = co_await m_services.syncKeys.load();
    if (!self) co_return;
    std::optional<QString> sealed;
    if (stored && stored->has_value()) {
        // `sealed` stays empty on a store error, a missing key or a failed encryption, so one
        // check below keeps a readable label from being pushed in any of these cases.
        if (auto label = E2ECrypto::encrypt(entry.content, (*stored)->view())) sealed = *label;
    }
    if (!sealed) {
        // The uploaded object stays in storage, referenced by nothing.
        SyncDiag::record(QStringLiteral("item.send.failed"), DiagLevel::error, entry.id,
                         {{QStringLiteral("stage"), QStringLiteral("encrypt_meta")}});
        co_return;
    }
    // From here on the entry no longer holds readable text such as "[File: a.txt]" in its content.
    entry.content = *sealed;
    entry.file_name = AttachmentCrypto::safeName(entry.file_name);
    entry.created_at.reset();
    entry.otp_sender.reset();
    co_await m_manager.outgoing().pushEntry(std::move(entry), QStringLiteral("Sent file"));
}

QCoro::Task<Expected<QString, Failure>> Attachments::accessToken()
{
    QPointer<Attachments> self(this);
    if (!m_services.auth.configuration()) co_return failureOf(TrovError::notConfigured());
    // A fresh token for every request.
    const auto token = co_await m_services.auth.validAccessToken();
    // This value only completes the return type: both callers test their own pointer before they
    // look at the result.
    if (!self) co_return Failure{{}, TrovError::signedOut().description()};
    if (!token) co_return failureOf(token.error());
    co_return *token;
}

// Common end of a failed download: log line, diagnostic record and notice. The label is prefixed,
// so "network" is recorded as stage "exception_network".
void Attachments::failDownload(const QUuid& item, const QString& label, const Failure& failure)
{
    Trov::log(QStringLiteral("❌ Error downloading file: ") + failure.description);
    SyncDiag::record(
        QStringLiteral("file.recv.failed"), DiagLevel::error, item,
        SyncDiag::merged({{QStringLiteral("stage"), QStringLiteral("exception_") + label}}, failure.fields));
    Q_EMIT notice({QStringLiteral("Download error: ") + failure.description, StatusTone::bad});
}

// The opened attachment and, for an image, its decoded picture.
struct Attachments::Opened {
    // For a file these are the bytes to save; for a picture only their count is still used.
    QByteArray plain;
    // Empty for a file and also for a picture that did not decode. Only applyPicture() looks at
    // it, and there empty means the decoding failed.
    std::optional<DecodedImage> image;
};

// Runs one received entry through download, opening and use, and returns true only if it was
// applied and the object still exists. Each step reports its own failure, so this method just
// stops with false.
QCoro::Task<bool> Attachments::handleIncomingFile(ClipboardEntry entry)
{
    QPointer<Attachments> self(this);
    // An entry without an id gets the null id, which here only marks diagnostic records.
    const QUuid item = entry.id.value_or(QUuid());
    const QUrl url(entry.file_url.value_or(QString()), QUrl::StrictMode);
    // Only a first look at the form of the address; whether it may be fetched is decided in
    // authorisedDownload(), which receives the original string.
    if (!entry.file_url || !url.isValid()) {
        SyncDiag::record(QStringLiteral("file.recv.failed"), DiagLevel::warning, item,
                         {{QStringLiteral("stage"), QStringLiteral("url")}});
        co_return false;
    }
    Trov::log(QStringLiteral("📥 === DOWNLOAD START ==="));
    Trov::log(QStringLiteral("📥 Content-Type: ") + entry.content_type);
    SyncDiag::record(
        QStringLiteral("file.recv.start"), DiagLevel::info, item,
        {{QStringLiteral("mime"), entry.content_type}, {QStringLiteral("ext"), fileExtension(entry.file_name)}});
    Q_EMIT notice({QStringLiteral("Downloading..."), StatusTone::neutral});

    auto sealed = co_await authorisedDownload(*entry.file_url, item);
    if (!self || !sealed) co_return false;
    // The sender's content type alone picks the path: "image/jpeg" goes to the clipboard as a
    // picture, "application/pdf" is saved as a file.
    const bool isImage = entry.content_type.startsWith(QStringLiteral("image/"));
    auto opened = co_await openOffGuiThread(std::move(*sealed), isImage, item);
    if (!self || !opened) co_return false;
    const bool applied =
        isImage ? applyPicture(entry, item, std::move(*opened)) : co_await saveFile(entry, item, std::move(*opened));
    // saveFile() suspends, so the object has to be tested again before the result counts.
    if (self) Trov::log(QStringLiteral("📥 === DOWNLOAD END ==="));
    co_return self && applied;
}

// Fetches the sealed bytes. An empty result means that the failure has already been reported, or
// that the object is gone, so callers need not report it again.
QCoro::Task<std::optional<QByteArray>> Attachments::authorisedDownload(QString fileUrl, QUuid item)
{
    QPointer<Attachments> self(this);
    // Writes two records, one with the precise stage and one through failDownload(), which also
    // shows the notice.
    const auto refused = [&](const Failure& failure) {
        const QString stage = failure.unsafeAddress ? QStringLiteral("url_validation") : QStringLiteral("auth");
        SyncDiag::record(QStringLiteral("file.recv.failed"), DiagLevel::error, item,
                         SyncDiag::merged({{QStringLiteral("stage"), stage}}, failure.fields));
        failDownload(item, QStringLiteral("auth"), failure);
    };
    const QString userId = m_services.auth.userId();
    if (userId.isEmpty()) {
        refused(failureOf(AuthError::of(AuthError::Kind::notSignedIn)));
        co_return std::nullopt;
    }
    const auto& configuration = m_services.auth.configuration();
    if (!configuration) {
        refused(failureOf(TrovError::notConfigured()));
        co_return std::nullopt;
    }
    // The address comes from the entry, so it is checked against the configuration and the user id
    // before a token is requested. The token is sent only with the checked address.
    const auto checked = configuration->attachmentURL(fileUrl, userId);
    if (!checked) {
        refused(failureOf(checked.error()));
        co_return std::nullopt;
    }
    const auto token = co_await accessToken();
    if (!self) co_return std::nullopt;
    if (!token) {
        refused(token.error());
        co_return std::nullopt;
    }

    QElapsedTimer elapsed;
    elapsed.start();
    // Exactly the checked address is fetched, cut off at the largest sealed attachment.
    HttpResponse response = co_await m_services.auth.client().storage().downloadExchange(
        *token, *checked, {requestTimeout, std::chrono::minutes(5), AttachmentCrypto::maximumSealedSize});
    if (!self) co_return std::nullopt;
    // Comes before the status checks, because a body that was cut off cannot be opened whatever
    // the status says.
    if (response.bodyTooLarge) {
        // Refused as opening it would be.
        openFailed(item, failureOf(TrovError::tooLarge()));
        co_return std::nullopt;
    }
    if (!response.isHttp()) {
        failDownload(item, QStringLiteral("network"), failureOf(response));
        co_return std::nullopt;
    }
    // Gathered for every HTTP answer, good or bad, so file.recv.http is written before the status
    // decides.
    DiagFields httpFields{{QStringLiteral("bytes"), response.body.size()},
                          {QStringLiteral("status"), qint64(response.status)},
                          {QStringLiteral("ms"), elapsed.elapsed()}};
    if (!response.isSuccess())
        httpFields = SyncDiag::merged(httpFields, DiagErrorFields::httpBodyFields(response.body));
    SyncDiag::record(QStringLiteral("file.recv.http"), response.isSuccess() ? DiagLevel::info : DiagLevel::warning,
                     item, httpFields);
    Trov::log(QStringLiteral("📥 HTTP Status: ") + QString::number(response.status));
    // As with uploads only 200 is accepted, since another status does not promise the complete
    // object.
    if (response.status != 200) {
        Trov::log(QStringLiteral("❌ Download failed with status: ") + QString::number(response.status));
        SyncDiag::record(
            QStringLiteral("file.recv.failed"), DiagLevel::error, item,
            {{QStringLiteral("stage"), QStringLiteral("http")}, {QStringLiteral("status"), qint64(response.status)}});
        Q_EMIT notice({QStringLiteral("Download failed: ") + QString::number(response.status), StatusTone::bad});
        co_return std::nullopt;
    }
    co_return std::move(response.body);
}

// Used for an attachment that is too large and for one that does not open, so both leave the same
// pair of records and the same kind of notice.
void Attachments::openFailed(const QUuid& item, const Failure& failure)
{
    SyncDiag::record(QStringLiteral("file.recv.decrypt"), DiagLevel::warning, item,
                     SyncDiag::merged({{QStringLiteral("ok"), false}}, failure.fields));
    failDownload(item, QStringLiteral("decrypt"), failure);
}

// Loads the clipboard key and opens the attachment away from the GUI thread. A picture is decoded
// in the same worker run, because decoding a large one would also hold up the interface.
QCoro::Task<std::optional<Attachments::Opened>> Attachments::openOffGuiThread(QByteArray sealed, bool isImage,
                                                                               QUuid item)
{
    QPointer<Attachments> self(this);
    auto stored = co_await m_services.syncKeys.load();
    if (!self) co_return std::nullopt;
    // A store that cannot be read is shown to the user; a store that simply holds no key is only
    // recorded, in the next check.
    if (!stored) {
        failDownload(item, QStringLiteral("network"),
                     {SyncDiag::errorFields(stored.error()), QStringLiteral("The clipboard key cannot be read.")});
        co_return std::nullopt;
    }
    if (!stored->has_value()) {
        SyncDiag::record(QStringLiteral("file.recv.failed"), DiagLevel::error, item,
                         {{QStringLiteral("stage"), QStringLiteral("key_missing")}});
        co_return std::nullopt;
    }

    // Opened, and for an image decoded, on the thread pool. Every attachment must be sealed.
    using Result = Expected<Opened, AttachmentCrypto::Error>;
    auto key = std::make_shared<SecretBytes>(std::move(**stored));
    // The sealed bytes are moved in and the key is shared, so the worker depends on nothing that
    // can vanish while it runs.
    QFuture<Result> opening = QtConcurrent::run([sealed = std::move(sealed), key, isImage]() -> Result {
        auto plain = AttachmentCrypto::open(sealed, key->view(), true);
        if (!plain) return plain.error();
        // Decoding must come before `plain` is moved into the result. A picture that fails to
        // decode still counts as opened; applyPicture() reports it.
        std::optional<DecodedImage> image = isImage ? decodeImage(*plain) : std::nullopt;
        return Opened{std::move(*plain), std::move(image)};
    });
    Result opened = co_await opening;
    if (!self) co_return std::nullopt;
    if (!opened) {
        openFailed(item, failureOf(opened.error()));
        co_return std::nullopt;
    }
    SyncDiag::record(QStringLiteral("file.recv.decrypt"), DiagLevel::info, item,
                     {{QStringLiteral("ok"), true}, {QStringLiteral("bytes_out"), opened->plain.size()}});
    Trov::log(QStringLiteral("Downloaded attachment"));
    co_return std::move(*opened);
}

// Puts a decoded picture on the clipboard and into the history. It never suspends, so it needs no
// pointer test and can take the entry by reference.
bool Attachments::applyPicture(const ClipboardEntry& entry, const QUuid& item, Opened opened)
{
    // Size of the attachment as it was sent, not of image.png: a JPEG of 200 KB is recorded with
    // 200 KB even if its PNG form is larger.
    const qint64 plainSize = opened.plain.size();
    Trov::log(QStringLiteral("🖼️ Processing as image..."));
    if (!opened.image) {
        Trov::log(QStringLiteral("❌ Failed to create image from data (data size: %1)").arg(plainSize));
        SyncDiag::record(
            QStringLiteral("file.recv.failed"), DiagLevel::error, item,
            {{QStringLiteral("stage"), QStringLiteral("decode_image")}, {QStringLiteral("bytes"), plainSize}});
        Q_EMIT notice({QStringLiteral("Failed to decode image"), StatusTone::bad});
        return false;
    }
    const DecodedImage& image = *opened.image;
    Trov::log(QStringLiteral("🖼️ Image decoded: %1×%2").arg(image.size.width()).arg(image.size.height()));
    auto* data = new QMimeData;
    // Always offered as PNG, whatever the entry's content type says, because decodeImage() returns
    // nothing else.
    data->setData(QStringLiteral("image/png"), image.png);
    m_services.clipboard.setMimeData(data);
    // Follows the clipboard write directly, so the manager learns that this change is the
    // application's own and not a new copy by the user.
    m_manager.noteOwnWrite(QStringLiteral("[Image from ") + entry.device_source + u']');
    m_services.history.recordImage(image.png, QSizeF(image.size), entry.device_source);
    Trov::log(QStringLiteral("📷 ✅ Set image to clipboard from ") + entry.device_source);
    SyncDiag::record(QStringLiteral("file.recv.applied"), DiagLevel::info, item,
                     {{QStringLiteral("kind"), QStringLiteral("image")},
                      {QStringLiteral("w"), qint64(image.size.width())},
                      {QStringLiteral("h"), qint64(image.size.height())},
                      {QStringLiteral("bytes"), plainSize}});
    Q_EMIT notice({QStringLiteral("Image received from ") + entry.device_source, StatusTone::good});
    return true;
}

// Saves the attachment on the thread pool, then records the file and offers it on the clipboard.
// The history and the clipboard are touched only after the write succeeded, so neither points at a
// file that was not saved.
QCoro::Task<bool> Attachments::saveFile(ClipboardEntry entry, QUuid item, Opened opened)
{
    QPointer<Attachments> self(this);
    Trov::log(QStringLiteral("📁 Processing as file..."));
    // Has to be read before the bytes are moved into the worker below.
    const qint64 plainSize = opened.plain.size();
    const QString name = sanitizedFileName(entry.file_name);
    QFuture<Expected<QString, Failure>> saving =
        QtConcurrent::run([folder = Paths::downloadsDirectory(), name, plain = std::move(opened.plain)] {
            return saveWithoutOverwriting(folder, name, plain);
        });
    const auto saved = co_await saving;
    if (!self) co_return false;
    if (!saved) {
        failDownload(item, QStringLiteral("write_file"), saved.error());
        co_return false;
    }
    Trov::log(QStringLiteral("📁 ✅ Saved file to Downloads"));
    // Uses the path actually written, which may carry a number such as "a (1).txt" and so differ
    // from the name in the entry.
    m_services.history.recordFile(*saved, entry.device_source);
    const QUrl fileUrl = QUrl::fromLocalFile(*saved);
    auto* data = new QMimeData;
    data->setUrls({fileUrl});
    // What GNOME and KDE file managers paste: a copy (not a cut) of this file.
    data->setData(QStringLiteral("x-special/gnome-copied-files"), "copy\n" + fileUrl.toEncoded());
    data->setData(QStringLiteral("application/x-kde-cutselection"), "0");
    m_services.clipboard.setMimeData(data);
    // Read after setMimeData(), so the count handed to the capture loop already includes this
    // write; an earlier value would make it look like a fresh copy.
    m_manager.capture().setLastClipboardChangeCount(m_services.clipboard.changeCount());
    SyncDiag::record(QStringLiteral("file.recv.applied"), DiagLevel::info, item,
                     {{QStringLiteral("kind"), QStringLiteral("file")},
                      {QStringLiteral("bytes"), plainSize},
                      {QStringLiteral("ext"), fileExtension(QFileInfo(*saved).fileName())}});
    co_return true;
}
