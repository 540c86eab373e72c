#pragma once

#include <QObject>
#include <QTimer>

// Gives the heap that a burst of work freed back to the system a moment after the burst ends.
// glibc keeps freed memory for reuse; after a few multi-megabyte screenshots or hundreds of
// captures that would stay in the process for as long as it runs.
class HeapTrim : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultDelay{2000};

    explicit HeapTrim(std::chrono::milliseconds delay = defaultDelay, QObject* parent = nullptr);

    // Puts every thread's allocations in the one heap that the trim can return in full; call
    // before worker threads start.
    static void keepOneHeap();

    // Unmaps the pages of program and library files that this process mapped while starting and
    // never changed: code and read-only data. Start-up runs through most of Qt once (plugin
    // loading, font set-up, the first layout and paint); those pages stayed mapped for good,
    // together with the neighbours the kernel maps around each one that is touched. A page still
    // in use is mapped again from the page cache on its next access. Pages this process changed
    // (relocated data, copy-on-write) are never touched. Returns the KiB unmapped.
    static qint64 releaseStartupPages();

    // Work happened: trim once nothing more has happened for the delay.
    void schedule();
    // Trims now, as the delay would.
    void trimNow();
    bool isScheduled() const { return m_delay.isActive(); }

Q_SIGNALS:
    void trimmed();

private:
    QTimer m_delay;
};
