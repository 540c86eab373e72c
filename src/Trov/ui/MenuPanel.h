#pragma once

#include <QWidget>

#include <functional>

class AuthService;
class ClipboardManager;
class DiagEngine;
class HistoryTab;
class KeyInjector;
class QButtonGroup;
class QLabel;
class QStackedWidget;
class SettingsTab;
class SyncTab;

enum class MenuTab { history, sync, settings };

// The panel: a segmented switch over the History, Sync and Settings tabs.
class MenuPanel : public QWidget {
    Q_OBJECT
public:
    struct Functions {
        std::function<void()> showHistoryMenu;
        std::function<void()> closePopover;
        std::function<QString()> pickApp;
        std::function<void()> showQRCode;
    };

    MenuPanel(ClipboardManager& manager, AuthService& auth, DiagEngine& diag, const KeyInjector& injector, Functions functions,
              QWidget* parent = nullptr);

    static constexpr QSize panelSize{380, 720};

    void selectTab(MenuTab tab);
    MenuTab selectedTab() const { return m_selected; }
    HistoryTab* historyTab() const { return m_history; }
    SyncTab* syncTab() const { return m_sync; }
    SettingsTab* settingsTab() const { return m_settings; }

private:
    QButtonGroup* m_segments;
    QStackedWidget* m_stack;
    HistoryTab* m_history;
    SyncTab* m_sync;
    SettingsTab* m_settings;
    QLabel* m_status;
    MenuTab m_selected = MenuTab::history;
};
