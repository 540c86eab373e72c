#pragma once

#include "QuorrelCore/HotKeyAction.h"

#include <QObject>
#include <QPointer>

class QKeyEvent;

// Records one action's shortcut: while recording, every key press of the application goes
// here and nowhere else. Main thread only.
class Config;
class ShortcutRecorderController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(QString displayText READ displayText NOTIFY displayTextChanged)
public:
    ShortcutRecorderController(Config& config, HotKeyAction action, QObject* parent = nullptr);
    ~ShortcutRecorderController() override;

    HotKeyAction action() const { return m_action; }
    bool isRecording() const { return m_isRecording; }
    QString displayText() const { return m_displayText; }

    void start();
    void cancel();
    // One key press in stored form (macOS key code, Carbon mask).
    void handle(quint32 keyCode, quint32 modifiers);
    void removeMonitor();
    // Reads the binding again (after another part changed it).
    void refreshDisplayText();

    // "Shift+Super+V" for a binding, "Record…" when unbound.
    QString displayText(HotKeyAction action) const;

Q_SIGNALS:
    void isRecordingChanged(bool recording);
    void displayTextChanged(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Config& m_config;
    void setRecording(bool recording);

    HotKeyAction m_action;
    bool m_isRecording = false;
    QString m_displayText;
    bool m_monitorInstalled = false;
};
