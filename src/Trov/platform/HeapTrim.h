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

    // Work happened: trim once nothing more has happened for the delay.
    void schedule();
    bool isScheduled() const { return m_delay.isActive(); }

Q_SIGNALS:
    void trimmed();

private:
    void trim();

    QTimer m_delay;
};
