#pragma once

#include "QuorrelCore/CaptureSettings.h"

#include <QCoroTask>
#include <QObject>
#include <QTimer>

class ActiveWindow;
class Config;
class Clipboard;
class HistoryStore;
class Outgoing;

// Watches the clipboard: a pass runs whenever the change counter differs from the last one
// seen, checked as soon as a change is announced, and every 500 ms only where the clipboard
// does not announce its changes. Changes made while a pass runs are taken together by one pass
// right after it. Main thread only.
class CaptureLoop : public QObject {
    Q_OBJECT
public:
    CaptureLoop(const Config& config, HistoryStore& history, Clipboard& clipboard, const ActiveWindow& activeWindow,
                Outgoing& outgoing, QObject* parent = nullptr);

    // (Re)starts watching; polls once at once.
    void startClipboardMonitoring();
    void stop();
    bool isRunning() const { return m_running; }
    bool isPassRunning() const { return m_passRunning; }
    bool isPolling() const { return m_poll.isActive(); }

    // One capture pass over the current clipboard content.
    QCoro::Task<> checkClipboard();

    QString lastClipboardContent() const { return m_lastClipboardContent; }
    void setLastClipboardContent(const QString& text) { m_lastClipboardContent = text; }
    quint64 lastClipboardChangeCount() const { return m_lastClipboardChangeCount; }
    void setLastClipboardChangeCount(quint64 count) { m_lastClipboardChangeCount = count; }

    CaptureSettings currentCaptureSettings() const;

Q_SIGNALS:
    // After every pass; lets observers wait for capture without polling.
    void passFinished();

private:
    void poll();
    QCoro::Task<> runPass();
    QCoro::Task<> readInitialContent();

    const Config& m_config;
    HistoryStore& m_history;
    Clipboard& m_clipboard;
    const ActiveWindow& m_activeWindow;
    Outgoing& m_outgoing;
    QString m_lastClipboardContent;
    quint64 m_lastClipboardChangeCount = 0;
    QTimer m_poll;
    bool m_running = false;
    bool m_passRunning = false;
};
