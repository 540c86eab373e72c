/*
 * Stores event lines in one growing file and turns it into a sealed batch by renaming it. The
 * file's first line is a header with the account and creation time; append writes it on demand and
 * calls seal once a limit is reached, and seal then enforces the caps on count and age. The m_open
 * members mirror the open file and are cleared together by closeOpenBatch. Sealed batches are not
 * kept in memory: each listing reads the folder again.
 */
#include "DiagSpool.h"

#include "PrivateFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString openName = QStringLiteral("open.jsonl");
const QString batchPrefix = QStringLiteral("batch-");
const QString batchSuffix = QStringLiteral(".jsonl");

qint64 systemNow() { return QDateTime::currentMSecsSinceEpoch(); }

} // namespace

DiagSpool::DiagSpool(QString directory, int maxSealed, qint64 maxAgeSeconds, int sealEvents, qint64 sealBytes,
                     Clock now)
    : m_directory(std::move(directory))
    , m_maxSealed(maxSealed)
    , m_maxAgeMs(maxAgeSeconds * 1000)
    , m_sealEvents(sealEvents)
    , m_sealBytes(sealBytes)
    , m_now(now ? std::move(now) : Clock(systemNow))
{
    const QString path = openFilePath();
    if (!QFileInfo::exists(path)) return;
    QFile file(path);
    const std::optional<Header> header = readHeader(path);
    if (!header || !file.open(QIODevice::ReadOnly)) {
        QFile::remove(path);
        return;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    m_openHeader = header;
    const auto lines = bytes.split('\n');
    // Minus one for the header line. A header and two events, each with its newline, split into
    // four pieces, of which three are not empty, giving 2.
    m_openEvents = int(std::count_if(lines.begin(), lines.end(), [](const QByteArray& l) { return !l.isEmpty(); })) - 1;
    m_openBytes = bytes.size();
    // Sealed rather than continued, so the next append starts a new file and cannot write behind a
    // last line that was torn by a crash.
    seal();
}

QString DiagSpool::openFilePath() const { return m_directory + u'/' + openName; }

void DiagSpool::append(const QList<QByteArray>& lines, const QString& account)
{
    if (lines.isEmpty()) return;
    // The header names one account for the whole file, so a change of account has to end the batch
    // first.
    if (m_openHeader && m_openHeader->acct != account) seal();
    if (!PrivateFile::ensureDirectory(m_directory)) return;
    if (!m_openHeader) {
        const Header header{1, account, m_now()};
        QJsonObject object{{QStringLiteral("h"), header.h},
                           {QStringLiteral("acct"), header.acct},
                           {QStringLiteral("created"), header.created}};
        const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
        if (!PrivateFile::writeAtomically(openFilePath(), line)) return;
        // Set only after the header is on disk. If that write fails, these lines are dropped and
        // the next append tries to create the file again.
        m_openHeader = header;
        m_openEvents = 0;
        m_openBytes = line.size();
    }
    QByteArray buffer;
    qsizetype size = 0;
    for (const QByteArray& line : lines) size += line.size() + 1;
    buffer.reserve(size);
    for (const QByteArray& line : lines) {
        buffer += line;
        buffer += '\n';
    }
    if (!PrivateFile::append(openFilePath(), buffer)) return;
    m_openEvents += int(lines.size());
    m_openBytes += buffer.size();
    // Checked after the whole list is written, so a batch can exceed the limit: with a limit of
    // 100 and 90 events present, appending 30 seals it at 120.
    if (m_openEvents >= m_sealEvents || m_openBytes >= m_sealBytes) seal();
}

void DiagSpool::closeOpenBatch()
{
    m_openHeader.reset();
    m_openEvents = 0;
    m_openBytes = 0;
}

std::optional<QString> DiagSpool::seal()
{
    if (!m_openHeader) return std::nullopt;
    const QString path = openFilePath();
    // A file with nothing but its header is deleted instead of becoming a batch without events.
    if (m_openEvents < 1) {
        QFile::remove(path);
        closeOpenBatch();
        return std::nullopt;
    }
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    const QString target = m_directory + u'/' + batchPrefix + id + batchSuffix;
    // Cleared before the rename, so the next append starts a new file whether or not the rename
    // succeeds.
    closeOpenBatch();
    // Source and target share a folder, so the rename is atomic and a batch appears under its
    // final name only with its full content.
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(target).constData()) != 0) {
        QFile::remove(path);
        return std::nullopt;
    }
    applyCaps();
    return id;
}

void DiagSpool::applyCaps()
{
    QList<Batch> batches = sealedBatches();
    const qint64 cutoff = m_now() - m_maxAgeMs;
    QList<Batch> kept;
    for (const Batch& batch : std::as_const(batches)) {
        if (batch.created < cutoff) {
            remove(batch);
            ++m_evicted;
        } else {
            kept.append(batch);
        }
    }
    // sealedBatches sorts oldest first, so the oldest go: with 12 kept and a maximum of 10,
    // indexes 0 and 1 are removed. Below the maximum the signed bound is negative and the loop
    // does not run.
    for (qsizetype index = 0; index < kept.size() - m_maxSealed; ++index) {
        remove(kept[index]);
        ++m_evicted;
    }
}

QList<DiagSpool::Batch> DiagSpool::sealedBatches()
{
    QList<Batch> batches;
    const QDir dir(m_directory);
    if (!dir.exists()) return batches;
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden);
    for (const QString& name : names) {
        if (!name.startsWith(batchPrefix) || !name.endsWith(batchSuffix)) continue;
        const QString path = dir.filePath(name);
        const std::optional<Header> header = readHeader(path);
        if (!header) {
            // Listing also cleans up: a batch whose header cannot be read is deleted here and is
            // not counted as evicted.
            QFile::remove(path);
            continue;
        }
        const QString id = name.mid(batchPrefix.size(), name.size() - batchPrefix.size() - batchSuffix.size());
        batches.append(Batch{id, path, header->acct, header->created});
    }
    std::stable_sort(batches.begin(), batches.end(), [](const Batch& a, const Batch& b) {
        // The id breaks ties, so batches created in the same millisecond keep a fixed order
        // between calls.
        return a.created != b.created ? a.created < b.created : a.id < b.id;
    });
    return batches;
}

std::optional<DiagSpool::Header> DiagSpool::decodeHeader(const QByteArray& line)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue h = object.value(u"h");
    const QJsonValue acct = object.value(u"acct");
    const QJsonValue created = object.value(u"created");
    if (!h.isDouble() || !acct.isString() || !created.isDouble()) return std::nullopt;
    return Header{h.toInt(), acct.toString(), created.toInteger()};
}

std::optional<DiagSpool::Header> DiagSpool::readHeader(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // The header with its newline has to fit into headerReadLimit bytes; otherwise no newline is
    // found and the file counts as unreadable.
    const QByteArray start = file.read(headerReadLimit);
    const qsizetype end = start.indexOf('\n');
    if (end < 0) return std::nullopt;
    return decodeHeader(start.left(end));
}

std::optional<DiagSpool::Contents> DiagSpool::read(const Batch& batch) const
{
    QFile file(batch.path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QList<QByteArray> pieces = file.readAll().split('\n');
    // Removes the empty piece after the final newline, which leaves the header as the first piece.
    // Event lines are returned unchecked; DiagPayload::body skips those that are not JSON objects.
    pieces.removeAll(QByteArray());
    if (pieces.isEmpty()) return std::nullopt;
    const std::optional<Header> header = decodeHeader(pieces.takeFirst());
    if (!header) return std::nullopt;
    return Contents{header->acct, pieces};
}

void DiagSpool::remove(const Batch& batch) { QFile::remove(batch.path); }

// Reads and clears the count in one step, so an eviction is reported once.
int DiagSpool::takeEvicted() { return std::exchange(m_evicted, 0); }

void DiagSpool::reset()
{
    // Deletes sealed batches along with the open one; the next append creates the folder again.
    QDir(m_directory).removeRecursively();
    closeOpenBatch();
}
