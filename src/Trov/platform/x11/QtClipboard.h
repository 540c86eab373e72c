#pragma once

#include "platform/Clipboard.h"

#include <QThreadPool>

#include <atomic>
#include <memory>

class X11ClipboardReader;

// The CLIPBOARD selection of the X server (never PRIMARY): changes and writes through QClipboard,
// reads of other programs' content on a worker thread with a connection of its own, because
// QClipboard waits for the owner on the GUI thread and takes whatever size it sends.
class QtClipboard final : public Clipboard {
    Q_OBJECT
public:
    explicit QtClipboard(QObject* parent = nullptr);
    ~QtClipboard() override;

    quint64 changeCount() const override { return m_changeCount; }
    // On X11, Qt announces changes of other owners only through XFixes selection events.
    bool announcesChanges() const override { return m_announcesChanges; }
    QCoro::Task<ClipboardContent> read(ClipboardPurpose purpose) override;
    void setMimeData(QMimeData* data) override;

private:
    void cancelReads();

    quint64 m_changeCount = 0;
    bool m_announcesChanges;
    QStringList m_imageTypes;
    // Set when the clipboard changes: what the reads in flight would find is gone.
    QList<std::shared_ptr<std::atomic<bool>>> m_readsInFlight;
    // One worker: the reader does one read at a time.
    QThreadPool m_worker;
    std::shared_ptr<X11ClipboardReader> m_reader;
};
