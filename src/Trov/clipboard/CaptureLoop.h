#pragma once

#include "QuorrelCore/CaptureSettings.h"

#include <QCoroTask>
#include <QObject>
#include <QTimer>

class ActiveWindow;
class Clipboard;
class HistoryStore;
class Outgoing;

// Watches the clipboard: a pass runs whenever the change counter differs from the last one
// seen, checked every 500 ms and at once when a change is announced. Changes made while a pass
// runs are taken together by the next pass. Main thread only.
class CaptureLoop : public QObject {
    Q_OBJECT
public:
    CaptureLoop(HistoryStore& history, Clipboard& clipboard, const ActiveWindow& activeWindow, Outgoing& outgoing,
                QObject* parent = nullptr);

    // Cancels a running loop and starts a new one.
    void startClipboardMonitoring();
    void stop();
    bool isRunning() const { return m_running; }

    // One capture pass over the current clipboard content.
    QCoro::Task<> checkClipboard();

    QString lastClipboardContent() const { return m_lastClipboardContent; }
    void setLastClipboardContent(const QString& text) { m_lastClipboardContent = text; }
    quint64 lastClipboardChangeCount() const { return m_lastClipboardChangeCount; }
    void setLastClipboardChangeCount(quint64 count) { m_lastClipboardChangeCount = count; }

    static CaptureSettings currentCaptureSettings();

Q_SIGNALS:
    // After every pass; lets observers wait for capture without polling.
    void passFinished();

private:
    QCoro::Task<> run(quint64 generation);

    HistoryStore& m_history;
    Clipboard& m_clipboard;
    const ActiveWindow& m_activeWindow;
    Outgoing& m_outgoing;
    QString m_lastClipboardContent;
    quint64 m_lastClipboardChangeCount = 0;
    QTimer m_waker;
    quint64 m_generation = 0;
    bool m_running = false;
};
