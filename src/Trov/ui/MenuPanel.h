#pragma once

#include <QWidget>

#include <functional>

class AuthService;
class ClipboardManager;
class DiagEngine;
class HistoryTab;
class KeyInjector;
class QLabel;
class QStackedWidget;
class QTabBar;
class SettingsTab;
class SyncTab;

enum class MenuTab { history, sync, settings };

// The panel: a tab bar over the History, Sync and Settings tabs. Ctrl+Tab, Ctrl+Shift+Tab and
// Alt+1/2/3 switch tabs from anywhere in it; Escape closes it.
class MenuPanel : public QWidget {
    Q_OBJECT
public:
    struct Functions {
        std::function<void()> showHistoryMenu;
        std::function<void()> closePanel;
        std::function<QString()> pickApp;
        std::function<void()> showQRCode;
    };

    MenuPanel(ClipboardManager& manager, AuthService& auth, DiagEngine& diag, const KeyInjector& injector,
              Functions functions, QWidget* parent = nullptr);

    static constexpr QSize panelSize{380, 720};

    void selectTab(MenuTab tab);
    MenuTab selectedTab() const { return m_selected; }
    HistoryTab* historyTab() const { return m_history; }
    // The Sync and Settings tabs are built when first selected (or asked for here): most
    // openings of the panel show the history only.
    SyncTab* syncTab();
    SettingsTab* settingsTab();
    QTabBar* tabBar() const { return m_tabs; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> m_closePanel;
    // Before the stack: the Tab order follows creation.
    QTabBar* m_tabs;
    QStackedWidget* m_stack;
    HistoryTab* m_history;
    std::function<SyncTab*()> m_makeSync;
    std::function<SettingsTab*()> m_makeSettings;
    SyncTab* m_sync = nullptr;
    SettingsTab* m_settings = nullptr;
    QLabel* m_status;
    MenuTab m_selected = MenuTab::history;
};
