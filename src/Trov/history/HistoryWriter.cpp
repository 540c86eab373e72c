/*
 * Callers fill one pending job under the mutex; the writer thread takes it whole, releases the
 * mutex and does the file work. Within a job the order is clear, copy aside, write the list, then
 * delete pictures. Deletion is steered by m_written (named by the file on the disk), m_candidates
 * (handed over since the last clean-up) and m_protected (item still to come).
 */
#include "HistoryWriter.h"

#include "diag/Log.h"

#include "QuorrelCore/PrivateFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

QSet<QString> pictureNames(const HistoryList& items)
{
    QSet<QString> names;
    for (const HistoryItem& item : items) {
        if (item.imageFileName) names.insert(*item.imageFileName);
    }
    return names;
}

} // namespace

// m_thread is declared last, so the mutex, conditions and job exist before run() uses them;
// declaring it earlier would start the thread on unconstructed members.
HistoryWriter::HistoryWriter(QString historyFile, QString imagesDirectory, QSet<QString> written)
    : m_historyFile(std::move(historyFile))
    , m_imagesDirectory(std::move(imagesDirectory))
    , m_written(std::move(written))
    , m_thread([this] { run(); })
{
}

HistoryWriter::~HistoryWriter()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

// A pending clear or copy stays in the job, so clear() followed by submit() deletes first and
// writes after. If {A, B} is replaced by {A} before it is written, B never enters m_written, but
// as a candidate its file is still removed.
void HistoryWriter::submit(HistoryList items)
{
    {
        const std::lock_guard lock(m_mutex);
        // A protected picture belongs to an item of this list, or it was dropped on the way in.
        m_candidates += pictureNames(items) + m_protected;
        m_protected.clear();
        m_pending.items = std::move(items);
    }
    m_wake.notify_one();
}

// m_protected is left alone, so a picture whose item is still to come survives the deletion.
void HistoryWriter::clear()
{
    {
        const std::lock_guard lock(m_mutex);
        m_pending.items.reset();
        m_pending.keepAside.reset();
        m_pending.clear = true;
    }
    m_wake.notify_one();
}

void HistoryWriter::protect(const QString& imageFileName)
{
    const std::lock_guard lock(m_mutex);
    m_protected.insert(imageFileName);
}

// Does not wake the thread; the submit() that follows does. If the thread takes the copy alone, it
// still comes before the list.
void HistoryWriter::keepAside(const QString& path)
{
    const std::lock_guard lock(m_mutex);
    m_pending.keepAside = path;
}

void HistoryWriter::waitUntilWritten()
{
    std::unique_lock lock(m_mutex);
    // m_busy is needed because a job has already left m_pending while its files are being written.
    m_idle.wait(lock, [this] { return !m_busy && !m_pending.items && !m_pending.clear && !m_pending.keepAside; });
}

void HistoryWriter::run()
{
    std::unique_lock lock(m_mutex);
    while (true) {
        m_wake.wait(lock, [this] { return m_stopping || m_pending.items || m_pending.clear || m_pending.keepAside; });
        // Reached only when stopping, and only once nothing is pending, so the last list is still
        // written.
        if (!m_pending.items && !m_pending.clear && !m_pending.keepAside) return;
        Job job = std::exchange(m_pending, {});
        // Set under the same lock that empties m_pending; otherwise waitUntilWritten() could see
        // an idle writer in between.
        m_busy = true;
        lock.unlock();
        perform(std::move(job));
        lock.lock();
        m_busy = false;
        m_idle.notify_all();
    }
}

void HistoryWriter::perform(Job job)
{
    if (job.clear) {
        QFile file(m_historyFile);
        if (file.exists() && !file.remove())
            Trov::log(QStringLiteral("Failed to delete history.json: ") + file.errorString());
        const QDir folder(m_imagesDirectory);
        QSet<QString> all;
        for (const QFileInfo& entry :
             folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            all.insert(entry.fileName());
        removePictures(all);
        // The next list must flush every picture it names again.
        m_written.clear();
    }
    if (job.keepAside && PrivateFile::copyPrivately(m_historyFile, *job.keepAside))
        Trov::log(QStringLiteral("Unreadable clipboard history kept as ") + QFileInfo(*job.keepAside).fileName());
    if (!job.items) return;

    const QSet<QString> named = pictureNames(*job.items);
    // A picture is written by the time its item is handed over; it reaches the disk before a list names it.
    for (const QString& name : named - m_written) {
        if (const auto flushed = PrivateFile::flushToDisk(m_imagesDirectory + u'/' + name); !flushed)
            Trov::log(QStringLiteral("Failed to flush history image: ") + flushed.error);
    }
    const auto result =
        PrivateFile::writeAtomically(m_historyFile, encodeHistoryList(*job.items), PrivateFile::Durability::flushed);
    // After a failure m_written and m_candidates stay as they are, so no picture of the earlier
    // list is deleted and the next successful write does the clean-up. This list is not retried.
    if (!result) {
        Trov::log(QStringLiteral("Failed to persist clipboard history: ") + result.error);
        return;
    }
    // With {A, B} written before, {B, C} written now and candidates {B, C, D}, the files of A and
    // D are removed.
    QSet<QString> orphans = m_written;
    m_written = named;
    {
        const std::lock_guard lock(m_mutex);
        orphans += std::exchange(m_candidates, {});
        // A list that arrived during the write may name a picture this one lacks, so its pictures
        // are spared.
        if (m_pending.items) orphans -= pictureNames(*m_pending.items);
    }
    removePictures(orphans - named);
}

void HistoryWriter::removePictures(const QSet<QString>& names)
{
    for (const QString& name : names) {
        {
            // Asked again for each name, since a picture can become protected while the clean-up
            // runs.
            const std::lock_guard lock(m_mutex);
            if (m_protected.contains(name)) continue;
        }
        const QString path = m_imagesDirectory + u'/' + name;
        const QFileInfo entry(path);
        // exists() follows links and is false for a dangling one, so links are tested separately.
        // A link to a folder is removed as a link, and its target stays.
        if (!entry.exists() && !entry.isSymLink()) continue;
        const bool removed = entry.isDir() && !entry.isSymLink() ? QDir(path).removeRecursively() : QFile::remove(path);
        if (!removed) Trov::log(QStringLiteral("Failed to delete history image: ") + name);
    }
}
