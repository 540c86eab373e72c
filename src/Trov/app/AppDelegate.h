#pragma once

#include "QuorrelCore/HotKeyAction.h"
#include "app/CommandLine.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <QCoroTask>

#include <memory>

class AuthService;
class ClipboardManager;
class Config;
class HistoryMenuController;
class KeychainSyncKeyStore;
class UserDefaults;
class HistoryStore;
class HeapTrim;
class HotKeyRegistry;
class MenuPanel;
class DiagnosticsNoticeHost;
class PairDeviceWindow;
class PanelWindow;
class SleepWatcher;
class StatusItem;
class ActiveWindow;
class Clipboard;
class GlobalShortcuts;
class KeyInjector;
class ClipboardChannel;
struct HistoryItem;

// The application shell: starts everything in order, owns the long-lived objects, keeps the
// tray icon up to date, opens the panel, routes quorrel:// URLs and handles global shortcuts.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // From the start until what only start-up used is given back (once the session runs): after
    // the start's timers, the last of them the diagnostics notice at two seconds.
    static constexpr std::chrono::milliseconds startupSettleDelay{3000};

    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    void start();
    void openURLs(const QList<QUrl>& urls);
    // A start's actions, then its links. --toggle-panel runs the show-main shortcut while the
    // panel is hidden and closes the panel while it is shown.
    void handleLaunchRequest(const LaunchRequest& request);
    // The arguments a later start forwarded (see SingleInstance).
    void handleForwardedArguments(const QStringList& arguments);

    void togglePanel();
    void showPanel();
    void closePanel();
    bool isPanelShown() const;

    // Opens the "Pair Device" window with this computer's pairing link, or brings it back.
    void showQRCode();
    PairDeviceWindow* qrWindow() const;
    DiagnosticsNoticeHost* diagnosticsNotice() const { return m_diagNotice; }

    void applyHotKeyBindings();
    void handleHotKey(HotKeyAction action);

    // Classifies a quorrel:// URL: "auth", "pair" or "other".
    static QString urlKind(const QUrl& url);

    Config* config() const { return m_config; }
    AuthService* authService() const { return m_auth; }
    HistoryStore* historyStore() const { return m_historyStore; }
    ClipboardManager* clipboardManager() const { return m_clipboardManager; }
    HistoryMenuController* historyMenu() const { return m_historyMenu; }
    HotKeyRegistry* hotKeys() const { return m_hotKeys; }
    StatusItem* statusItem() const { return m_statusItem; }
    MenuPanel* panel() const { return m_panel; }
    PanelWindow* panelWindow() const { return m_panelWindow; }

Q_SIGNALS:
    // The tray icon is on screen (or there is no tray and the panel window is).
    void ready();

private:
    void ensurePanel();
    QCoro::Task<> startSession();
    void releaseStartupMemoryWhenSettled();
    QCoro::Task<> handleURLs(QList<QUrl> urls);
    QCoro::Task<> applyPairingLink(QString link);
    QCoro::Task<> openQRWindow();
    void paste(const HistoryItem& item);
    QCoro::Task<> plainPaste();
    void reportStatus(const QString& message);

    Config* m_config = nullptr;
    AuthService* m_auth = nullptr;
    // The Wayland connection, when the Wayland backends are used; the platform parts below use it.
    std::unique_ptr<ClipboardChannel> m_channel;
    Clipboard* m_clipboard = nullptr;
    std::unique_ptr<ActiveWindow> m_activeWindow;
    GlobalShortcuts* m_shortcuts = nullptr;
    KeyInjector* m_injector = nullptr;
    SleepWatcher* m_sleepWatcher = nullptr;

    HistoryStore* m_historyStore = nullptr;
    HeapTrim* m_heapTrim = nullptr;
    bool m_sessionStarted = false;
    bool m_startupTimersRan = false;
    bool m_startupMemoryReleased = false;
    std::unique_ptr<KeychainSyncKeyStore> m_syncKeys;
    std::unique_ptr<KeychainSyncKeyStore> m_linkKeys;
    std::unique_ptr<UserDefaults> m_defaults;
    ClipboardManager* m_clipboardManager = nullptr;
    HistoryMenuController* m_historyMenu = nullptr;
    HotKeyRegistry* m_hotKeys = nullptr;
    StatusItem* m_statusItem = nullptr;
    MenuPanel* m_panel = nullptr;
    PanelWindow* m_panelWindow = nullptr;
    bool m_hasTray = false;
    QPointer<PairDeviceWindow> m_qrWindow;
    DiagnosticsNoticeHost* m_diagNotice = nullptr;
};
