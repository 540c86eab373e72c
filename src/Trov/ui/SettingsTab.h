#pragma once

#include "QuorrelCore/HotKeyAction.h"

#include <QWidget>

#include <functional>

class ClipboardManager;
class KeyInjector;
class QCheckBox;
class QLabel;
class QSpinBox;
class QHBoxLayout;
class QVBoxLayout;
class QAbstractButton;

// The local settings: tray icon, start at login, history size, direct paste, what is captured,
// ignored applications and the four shortcuts. Every control writes its setting at once.
class SettingsTab : public QWidget {
    Q_OBJECT
public:
    // `pickApp` asks the user for an application id (empty when cancelled).
    SettingsTab(ClipboardManager& manager, const KeyInjector& injector, std::function<QString()> pickApp,
                QWidget* parent = nullptr);

    QSpinBox* historyStepper() const { return m_historyLimit; }
    QCheckBox* launchAtLogin() const { return m_launchAtLogin; }
    QList<QAbstractButton*> iconButtons() const { return m_iconButtons; }
    QStringList excludedBundleIDs() const { return m_excluded; }
    void addExcludedApp();
    void removeExcludedApp(const QString& id);

protected:
    void showEvent(QShowEvent* event) override;

private:
    QVBoxLayout* generalSection(QWidget* content);
    QVBoxLayout* captureSection(QWidget* content);
    QVBoxLayout* shortcutsSection(QWidget* content);
    QHBoxLayout* quitRow(QWidget* content);
    void readState();
    void rebuildExcludedList();
    void refreshIconButtons();
    void refreshDirectPaste();

    ClipboardManager& m_manager;
    const KeyInjector& m_injector;
    std::function<QString()> m_pickApp;
    QList<QAbstractButton*> m_iconButtons;
    QCheckBox* m_launchAtLogin;
    QSpinBox* m_historyLimit;
    QLabel* m_historyTitle;
    QLabel* m_directPasteTitle;
    QLabel* m_directPasteCaption;
    QCheckBox* m_captureText;
    QCheckBox* m_captureImages;
    QCheckBox* m_captureFiles;
    QVBoxLayout* m_excludedLayout;
    QAbstractButton* m_addApp;
    QStringList m_excluded;
    QString m_statusIconName;
};
