/*
 * Recording builds a HistoryItem, and insert() adds it to the list, emits itemsChanged and
 * persists the whole list. Construction has a fixed order: folders, leftover temporary file,
 * loading and pruning come first, and the writer starts last, so the start-up work never meets a
 * running writer. Image bytes do not go through the writer: recordImage() writes the PNG itself,
 * and the writer later flushes it and deletes it once no list needs it.
 */
#include "HistoryStore.h"

#include "settings/Config.h"
#include "diag/Log.h"
#include "history/HistoryWriter.h"
#include "settings/Paths.h"
#include "QuorrelCore/PrivateFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMimeData>

#include <openssl/evp.h>

namespace {

const QString historyFileName = QStringLiteral("history.json");
const QString imagesFolderName = QStringLiteral("history-images");

// OpenSSL's digest uses the processor's SHA instructions: a 4 MiB screenshot takes a few
// milliseconds instead of about 40 with QCryptographicHash, on the main thread.
QByteArray sha256(const QByteArray& bytes)
{
    // EVP_MAX_MD_SIZE is 64 but SHA-256 fills only 32 bytes, so the buffer must be cut to the
    // reported length; otherwise the hash would end in uninitialized bytes.
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    // EVP_Digest returns 1 on success. The fallback computes the same digest, so stored hashes do
    // not depend on which path ran.
    if (EVP_Digest(bytes.constData(), size_t(bytes.size()), reinterpret_cast<unsigned char*>(digest.data()), &length,
                   EVP_sha256(), nullptr)
        != 1)
        return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    digest.truncate(int(length));
    return digest;
}

} // namespace

HistoryStore::HistoryStore(const Config& config, QObject* parent)
    : HistoryStore(
        config, Paths::dataDirectory(), [] { return QDateTime::currentDateTimeUtc(); }, parent)
{
}

HistoryStore::HistoryStore(const Config& config, const QString& directory, Clock clock, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_directory(QDir::cleanPath(directory))
    , m_clock(std::move(clock))
{
    ensureFolders();
    // Left by a run that ended in the middle of a write; history.json itself is whole.
    if (PrivateFile::removeLeftoverTemporary(historyFile()))
        Trov::log(QStringLiteral("Removed the unfinished history.json.tmp of an earlier run"));
    load();
    pruneOrphanedImages();
    // Tells the writer which pictures the list on the disk names: it need not flush those again,
    // and it can delete them once a later list drops them.
    QSet<QString> written;
    for (const auto& item : std::as_const(m_items)) {
        if (item.imageFileName) written.insert(*item.imageFileName);
    }
    m_writer = std::make_unique<HistoryWriter>(historyFile(), imagesDirectory(), written);
}

HistoryStore::~HistoryStore() = default;

void HistoryStore::waitForWrites() const { m_writer->waitUntilWritten(); }

QString HistoryStore::historyFile() const { return m_directory + u'/' + historyFileName; }
QString HistoryStore::imagesDirectory() const { return m_directory + u'/' + imagesFolderName; }

// An item without a picture gives a null string, not the path of the folder.
QString HistoryStore::imagePath(const HistoryItem& item) const
{
    return item.imageFileName ? imagesDirectory() + u'/' + *item.imageFileName : QString();
}

// Emits even when the new list equals the old one.
void HistoryStore::setItems(const HistoryList& items)
{
    m_items = items;
    Q_EMIT itemsChanged();
}

// The images folder lies inside the data folder, so it comes second and is not tried when the
// first fails. A failure is only logged, and construction goes on.
void HistoryStore::ensureFolders()
{
    for (const QString& folder : {m_directory, imagesDirectory()}) {
        if (const auto result = PrivateFile::ensureDirectory(folder); !result) {
            Trov::log(QStringLiteral("Failed to create history directories: ") + result.error);
            return;
        }
    }
}

// A missing file is a normal first run. A file that cannot be opened or decoded also leaves the
// list empty, but sets the flag that makes persist() ask for a copy before the file is replaced.
void HistoryStore::load()
{
    QFile file(historyFile());
    if (!file.exists()) return;
    const auto fail = [&](const QString& description) {
        Trov::log(QStringLiteral("Failed to load clipboard history: ") + description);
        m_keepUnreadableFile = true;
    };
    if (!file.open(QIODevice::ReadOnly)) return fail(file.errorString());
    const auto loaded = decodeHistoryList(file.readAll());
    if (!loaded) return fail(loaded.error());
    setItems(*loaded);
}

void HistoryStore::insert(const HistoryItem& item)
{
    setItems(insertingHistoryItem(item, m_items, m_config.historyLimit()));
    persist();
}

// Text of nothing but whitespace is dropped; other text is stored untrimmed, so " a " keeps its
// spaces.
void HistoryStore::recordText(const QString& text, const QString& source)
{
    if (text.trimmed().isEmpty()) return;
    insert(HistoryItem{.id = QUuid::createUuid(),
                       .kind = HistoryItemKind::text,
                       .text = text,
                       .sourceDevice = source,
                       .createdAt = m_clock()});
}

// The item is inserted only after its file has been written and closed. On a failure no item is
// added, and a partial file stays protected until the next submit() turns it into a clean-up
// candidate.
void HistoryStore::recordImage(const QByteArray& png, QSizeF size, const QString& source)
{
    const QUuid id = QUuid::createUuid();
    const QString fileName = canonicalUpperUuid(id) + QStringLiteral(".png");
    // Must come before the file exists: a clean-up may be running on the writer thread, for
    // instance after clear(), and would delete a picture that no list names yet.
    m_writer->protect(fileName);
    QFile file(imagesDirectory() + u'/' + fileName);
    const auto failed = [&] { Trov::log(QStringLiteral("Failed to write history image: ") + file.errorString()); };
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(png) != png.size()) {
        failed();
        return;
    }
    file.close();
    // The permissions given to open() count only when it creates the file and are subject to the
    // umask; this sets them exactly.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        failed();
        return;
    }
    const QString hash = QString::fromLatin1(sha256(png).toHex());
    // Fractions of the size are cut off: 1920.5 by 1080 becomes "Image 1920x1080".
    insert(HistoryItem{.id = id,
                       .kind = HistoryItemKind::image,
                       .text = QStringLiteral("Image %1x%2").arg(qint64(size.width())).arg(qint64(size.height())),
                       .imageFileName = fileName,
                       .sourceDevice = source,
                       .createdAt = m_clock(),
                       .contentHash = hash});
}

// Only the path is kept, as the item's text. The file is neither read nor copied, so it may be
// gone when the item is used.
void HistoryStore::recordFile(const QString& path, const QString& source)
{
    insert(HistoryItem{.id = QUuid::createUuid(),
                       .kind = HistoryItemKind::file,
                       .text = path,
                       .sourceDevice = source,
                       .createdAt = m_clock()});
}

// An unknown id still emits and persists the unchanged list. A removed item's picture is left to
// the writer, which deletes it after the shorter list is written.
void HistoryStore::remove(const QUuid& id)
{
    HistoryList remaining;
    for (const auto& item : std::as_const(m_items)) {
        if (item.id != id) remaining.append(item);
    }
    setItems(remaining);
    persist();
}

// The writer's clear() also cancels a pending copy of an unreadable file and deletes that file, so
// the flag must drop too; otherwise the next persist() would ask for a copy of something that is
// gone.
void HistoryStore::clear()
{
    setItems({});
    m_writer->clear();
    m_keepUnreadableFile = false;
}

void HistoryStore::clearUnpinned()
{
    setItems(pinnedPartition(m_items).pinned);
    persist();
}

void HistoryStore::persist()
{
    // The copy must be requested before submit(), or the writer could replace the file first. At
    // clock second 1700000000 the copy is named history.json.corrupt-1700000000.
    if (m_keepUnreadableFile) {
        m_writer->keepAside(historyFile() + QStringLiteral(".corrupt-")
                            + QString::number(m_clock().toSecsSinceEpoch()));
        m_keepUnreadableFile = false;
    }
    m_writer->submit(m_items);
}

void HistoryStore::pruneOrphanedImages()
{
    QSet<QString> named;
    for (const auto& item : std::as_const(m_items)) {
        if (item.imageFileName) named.insert(*item.imageFileName);
    }
    const QDir folder(imagesDirectory());
    const auto entries = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        // The suffix is matched in any case, but the name must equal an item's file name exactly.
        // Files of other types stay.
        if (entry.suffix().toLower() != u"png" || named.contains(entry.fileName())) continue;
        QFile file(entry.filePath());
        if (!file.remove()) Trov::log(QStringLiteral("Failed to prune history image: ") + file.errorString());
    }
}

bool HistoryStore::shouldIgnorePasteboard(const QMimeData* data)
{
    return data && shouldIgnorePasteboard(data, data->formats());
}

// The first two formats count by their presence alone, the KDE hint only by its value: "secret"
// with a trailing newline matches, "public" does not. The hint's data is requested only when the
// format is listed.
bool HistoryStore::shouldIgnorePasteboard(const QMimeData* data, const QStringList& formats)
{
    if (!data) return false;
    if (formats.contains(QStringLiteral("org.nspasteboard.ConcealedType"))
        || formats.contains(QStringLiteral("org.nspasteboard.TransientType")))
        return true;
    const QString kdeHint = QStringLiteral("x-kde-passwordManagerHint");
    return formats.contains(kdeHint) && data->data(kdeHint).trimmed() == "secret";
}
