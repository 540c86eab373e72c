/*
 * Declares a widget that works on three outside services by reference and exposes its child
 * controls as raw pointers. The constructor takes everything the tab depends on, and private build
 * methods each fill a layout handed to them. Separate refresh and settings methods keep filling
 * the controls apart from creating them. State held here besides the widgets is small: an error
 * text and a flag.
 */
#pragma once

#include <QWidget>

#include <functional>

// Only pointers and references to these types appear below, so forward declarations are enough.
// Code that calls into a returned child must include that child's header itself.
class AuthService;
class ClipboardManager;
class DevicesSection;
class DiagEngine;
class QCheckBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class SignInView;

// The Sync tab: the sign-in view while nobody is signed in, otherwise the sync switch and
// connection state, the devices, what syncs, privacy and the account. Follows the published
// state of the clipboard manager and the account service.
class SyncTab : public QWidget {
    Q_OBJECT
public:
    SyncTab(ClipboardManager& manager, AuthService& auth, DiagEngine& diag, std::function<void()> showQRCode,
            QWidget* parent = nullptr);

    // "Couldn't delete your account. …, or delete it at <host>/account."
    static QString deleteFailureText(const QString& serviceUrl);

    SignInView* signInView() const { return m_signIn; }
    DevicesSection* devicesSection() const { return m_devices; }
    QWidget* signedInView() const { return m_signedIn; }
    QCheckBox* syncSwitch() const { return m_syncSwitch; }
    QLabel* statusText() const { return m_statusText; }
    QColor statusColor() const;
    QCheckBox* diagnosticsSwitch() const { return m_diagnostics; }
    QPushButton* sendLogsButton() const { return m_sendLogs; }
    QLabel* sendLogsStatus() const { return m_diagStatus; }
    QPushButton* signOutButton() const { return m_signOut; }
    QPushButton* deleteAccountButton() const { return m_deleteAccount; }
    QLabel* deleteAccountText() const { return m_deleteText; }
    QPushButton* resetPairingButton() const { return m_resetPairing; }

    void sendLogsNow();
    void signOut();
    void confirmResetPairing();
    void confirmDeleteAccount();
    void deleteAccount();

protected:
    // Qt delivers this whenever the widget is shown, so an override must tolerate repeated calls.
    void showEvent(QShowEvent* event) override;

private:
    void buildSyncSection(QVBoxLayout* layout);
    // The callback arrives by value and no member keeps it, so a handler that runs later has to
    // hold its own copy.
    void buildSyncOnlySection(QVBoxLayout* layout, std::function<void()> showQRCode);
    void buildPrivacySection(QVBoxLayout* layout);
    void buildAccountSection(QVBoxLayout* layout);
    void readSettings();
    void refresh();
    void refreshDiagnostics();
    QMessageBox* confirmation(const QString& title, const QString& message, const QString& destructive);

    // References cannot be rebound, so these three objects must outlive the tab.
    ClipboardManager& m_manager;
    AuthService& m_auth;
    DiagEngine& m_diag;
    // These pointers have no default value, so the constructor must set each before anything reads
    // it.
    QStackedWidget* m_pages;
    SignInView* m_signIn;
    QWidget* m_signedIn;
    QCheckBox* m_syncSwitch;
    QLabel* m_syncCaption;
    QLabel* m_needsPairing;
    QWidget* m_statusRow;
    QLabel* m_statusDot;
    QLabel* m_statusText;
    QWidget* m_syncOnlyBlock;
    DevicesSection* m_devices;
    QCheckBox* m_syncText;
    QCheckBox* m_syncImages;
    QCheckBox* m_diagnostics;
    QPushButton* m_sendLogs;
    QLabel* m_diagStatus;
    QWidget* m_syncPrivacy;
    QCheckBox* m_encryption;
    QPushButton* m_resetPairing;
    QLabel* m_email;
    QPushButton* m_signOut;
    QWidget* m_deleteBlock;
    QPushButton* m_deleteAccount;
    QLabel* m_deleteText;
    QString m_deleteAccountError;
    bool m_diagSending = false;
};
