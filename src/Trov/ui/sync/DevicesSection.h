#pragma once

#include "QuorrelCore/sync/Pairing.h"

#include <QWidget>

#include <functional>

class ClipboardManager;
class DiagEngine;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QStandardItemModel;
class QVBoxLayout;

// The middle of the Sync tab while sync is on: this computer's name, the other devices,
// link requests with Allow and their codes, and either the pairing QR or joining by link.
class DevicesSection : public QWidget {
    Q_OBJECT
public:
    DevicesSection(ClipboardManager& manager, DiagEngine& diag, std::function<void()> showQRCode,
                   QWidget* parent = nullptr);

    QStringList linkedNames() const;
    QStringList signedInOnlyNames() const;

    QLineEdit* deviceNameField() const { return m_deviceName; }
    QLineEdit* pairingLinkField() const { return m_pairingLink; }
    QPushButton* useLinkButton() const { return m_useLink; }
    QPushButton* firstDeviceButton() const { return m_firstDevice; }
    QPushButton* linkDeviceButton() const { return m_linkDevice; }
    QLabel* joinErrorLabel() const { return m_joinError; }
    QList<QPushButton*> allowButtons() const;

    void saveDeviceName();
    void joinWithLink();
    void createFirstKey();
    // Reads the name and whether a key is stored afresh, as when the tab appears.
    void reload();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    void rebuildRequests();
    void setJoinError(const QString& text);

    ClipboardManager& m_manager;
    DiagEngine& m_diag;
    std::function<void()> m_showQRCode;
    QList<DeviceLinkRequest> m_shownRequests;

    QLineEdit* m_deviceName;
    QLabel* m_loading;
    QWidget* m_lists;
    QListView* m_linkedView;
    QStandardItemModel* m_linkedModel;
    QLabel* m_linkedEmpty;
    QWidget* m_signedInBlock;
    QListView* m_signedInView;
    QStandardItemModel* m_signedInModel;
    QLabel* m_signedInExplanation;
    QWidget* m_noOtherDevices;
    QWidget* m_allowBlock;
    QVBoxLayout* m_requestRows;
    QWidget* m_waitingBlock;
    QLabel* m_waitingCode;
    QWidget* m_joinBlock;
    QLabel* m_joinInstruction;
    QLineEdit* m_pairingLink;
    QPushButton* m_useLink;
    QWidget* m_firstDeviceBlock;
    QPushButton* m_firstDevice;
    QLabel* m_joinError;
    QWidget* m_linkBlock;
    QPushButton* m_linkDevice;
};
