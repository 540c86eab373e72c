#pragma once

#include "QuorrelCore/HistoryItem.h"

#include <QSet>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

// Writes the history on a thread of its own, so that no caller waits for the disk. Lists handed
// over while a write runs are coalesced: only the newest is written next. Each write reaches
// the disk before history.json is replaced (pictures the list names first), so a power cut
// loses at most what was handed over during the last write. Picture files of items that
// dropped out of the list go once the list without them is on the disk.
class HistoryWriter {
public:
    // `written`: the picture files the list on the disk names.
    HistoryWriter(QString historyFile, QString imagesDirectory, QSet<QString> written);
    // Writes what is still pending, then ends the thread.
    ~HistoryWriter();

    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    // The list to write next; replaces one not yet written.
    void submit(HistoryList items);
    // Deletes history.json and every picture file, before any list handed over afterwards.
    void clear();
    // A picture file about to be written for an item not yet handed over: no clean-up removes it.
    void protect(const QString& imageFileName);
    // Copies the current history.json to `path` before the next write replaces it.
    void keepAside(const QString& path);
    // Returns once everything handed over is on the disk.
    void waitUntilWritten();

private:
    struct Job {
        std::optional<HistoryList> items;
        bool clear = false;
        std::optional<QString> keepAside;
    };
    void run();
    void perform(Job job);
    void removePictures(const QSet<QString>& names);

    const QString m_historyFile;
    const QString m_imagesDirectory;
    // Writer thread only.
    QSet<QString> m_written;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    Job m_pending;
    QSet<QString> m_protected;
    // Pictures named or written since the last clean-up: the files that may have become orphans.
    QSet<QString> m_candidates;
    bool m_busy = false;
    bool m_stopping = false;
    std::thread m_thread;
};
