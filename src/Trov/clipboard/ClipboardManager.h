#pragma once

#include "QuorrelCore/ClipboardEvent.h"

#include <QCoroTask>
#include <QObject>

#include <optional>

class ActiveWindow;
class CaptureLoop;
class Config;
class Clipboard;
class HistoryStore;
class Outgoing;

// Where capture and sending meet. Owns the state the panel and the tray icon show; the work
// is done by its parts (the capture loop, the outgoing side). Main thread only.
class ClipboardManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString statusMessage READ statusMessage WRITE setStatusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(bool isSyncEnabled READ isSyncEnabled NOTIFY isSyncEnabledChanged)
public:
    ClipboardManager(Config& config, HistoryStore& history, Clipboard& clipboard, const ActiveWindow& activeWindow,
                     QObject* parent = nullptr);
    ~ClipboardManager() override;

    // Records "app.start" and starts the capture loop.
    QCoro::Task<> start();
    void startClipboardMonitoring();

    QString statusMessage() const { return m_statusMessage; }
    void setStatusMessage(const QString& message);
    bool isConnected() const { return m_isConnected; }
    bool isSyncEnabled() const { return m_isSyncEnabled; }
    std::optional<ClipboardEvent> lastEvent() const { return m_lastEvent; }
    void setLastEvent(const ClipboardEvent& event);

    // Content this program put on the clipboard that must not be captured as a new copy.
    void noteOwnWrite();

    Config& config() { return m_config; }
    HistoryStore& history() { return m_history; }
    Clipboard& clipboard() { return m_clipboard; }
    CaptureLoop& capture() { return *m_capture; }
    Outgoing& outgoing() { return *m_outgoing; }

Q_SIGNALS:
    void statusMessageChanged();
    void isConnectedChanged(bool connected);
    void isSyncEnabledChanged(bool enabled);
    void lastEventChanged(const ClipboardEvent& event);

private:
    Config& m_config;
    HistoryStore& m_history;
    Clipboard& m_clipboard;
    Outgoing* m_outgoing;
    CaptureLoop* m_capture;
    QString m_statusMessage;
    bool m_isConnected = false;
    bool m_isSyncEnabled = false;
    std::optional<ClipboardEvent> m_lastEvent;
};
