#pragma once

#include "QuorrelCore/DiagEvent.h"
#include "QuorrelCore/sync/SyncState.h"
#include "TrovCore/ClipboardEntry.h"
#include "TrovCore/Expected.h"

#include <QObject>
#include <QUrl>
#include <QUuid>

#include <QCoroTask>

#include <optional>

class ClipboardManager;
struct SyncServices;

// Images and files between devices: the sender seals the bytes with the sync key, uploads
// them as one object into the user's folder of the storage bucket and sends an entry naming
// it; the receiver checks the address, downloads, opens and applies the attachment.
// Reading, sealing, opening and writing run on the thread pool; state changes on the main thread.
class Attachments : public QObject {
    Q_OBJECT
public:
    Attachments(ClipboardManager& manager, const SyncServices& services, QObject* parent = nullptr);

    // Both run after the send gating has let the item through.
    QCoro::Task<> uploadImage(QByteArray data, QString mimeType, QString ext, QUuid item);
    QCoro::Task<> uploadFile(QUrl fileURL, QUuid item);

    // True when the image reached the clipboard or the file the Downloads folder.
    QCoro::Task<bool> handleIncomingFile(ClipboardEntry entry);

    // The MIME type of a file name's extension; "application/octet-stream" when none is known.
    static QString getMimeType(const QString& fileName);
    // The last path piece, trimmed; "clipboard_file" when nothing usable is left.
    static QString sanitizedFileName(const std::optional<QString>& name);
    // "name.ext" for 0, else "name (n).ext".
    static QString numberedFileName(const QString& name, int n);

    // A failure with its diagnostic error fields and the text the user sees.
    struct Failure {
        DiagFields fields;
        QString description;
        bool unsafeAddress = false;
    };

Q_SIGNALS:
    void notice(const SyncNotice& notice);

private:
    struct Source;
    // Recorded where it happened, except a file that cannot be read, which the caller reports.
    struct UploadFailure {
        std::optional<Failure> unreadable;
    };
    struct Uploaded;

    QCoro::Task<Expected<Uploaded, UploadFailure>> uploadToStorage(Source source, QString mimeType, QUuid item);
    QCoro::Task<> pushFileEntry(ClipboardEntry entry);
    QCoro::Task<Expected<QString, Failure>> accessToken();

    // The steps of receiving an attachment; each records and reports its own failure.
    struct Opened;
    QCoro::Task<std::optional<QByteArray>> authorisedDownload(QString fileUrl, QUuid item);
    QCoro::Task<std::optional<Opened>> openOffGuiThread(QByteArray sealed, bool isImage, QUuid item);
    bool applyPicture(const ClipboardEntry& entry, const QUuid& item, Opened opened);
    QCoro::Task<bool> saveFile(ClipboardEntry entry, QUuid item, Opened opened);
    void openFailed(const QUuid& item, const Failure& failure);
    void failDownload(const QUuid& item, const QString& label, const Failure& failure);

    ClipboardManager& m_manager;
    const SyncServices& m_services;
};
