#pragma once

#include "QuorrelCore/DeviceLink.h"
#include "QuorrelCore/SyncKeyStoring.h"
#include "QuorrelCore/sync/Pairing.h"
#include "QuorrelCore/sync/SyncState.h"
#include "TrovCore/ClipboardEntry.h"
#include "TrovCore/E2ECrypto.h"
#include "TrovCore/Expected.h"
#include "sync/LoopToken.h"

#include <QObject>
#include <QUuid>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class ClipboardManager;
struct SyncServices;

// What the Sync tab shows when a pasted pairing link cannot be used.
enum class PairingLinkError { empty, invalid };
QString describe(PairingLinkError error);

// Where a pairing link came from: pasted by the user in the Sync tab, or opened through the
// quorrel:// URL scheme (which any program can do, so it may not silently replace a key).
enum class PairingLinkSource { pasted, urlScheme };

struct PairingURLError {
    enum class Kind { invalidLink, keyStoreFailed, replaceNeedsConfirmation };
    Kind kind = Kind::invalidLink;
    std::optional<SyncKeyStoreError> store;
};

// Getting the account's sync key onto this device and keeping watch over it: the sync policy,
// the first key, pairing links, link requests and Allow, the key check and reset.
class PairingFlows : public QObject {
    Q_OBJECT
public:
    // The question asked before a link opened through the URL scheme replaces a different key.
    static inline const QString replaceKeyPrompt = QStringLiteral("Replace this computer's clipboard key?");

    PairingFlows(ClipboardManager& manager, const SyncServices& services, QObject* parent = nullptr);
    ~PairingFlows() override;

    QCoro::Task<> applySyncPolicy();
    QCoro::Task<> applyOfflineSyncStatus();

    QCoro::Task<Expected<void, SyncKeyStoreError>> createSyncKey();
    QCoro::Task<Expected<void, PairingLinkError>> joinWithPairingLink(QString text);
    QCoro::Task<Expected<void, PairingURLError>> applyPairingURL(QString link, PairingLinkSource source);
    QCoro::Task<> allowLink(DeviceLinkRequest request);
    void resetPairing();

    void startLinkPolling();
    void stopLinkPolling();
    QCoro::Task<> refreshDeviceLink();

    QCoro::Task<> noteKeyMismatch(QList<ClipboardEntry> entries);
    void rejectSyncKey();
    // What was sent opened with this device's key.
    void noteKeyOpens();
    // The send gating found no key stored.
    void noteKeyMissing();
    // Removes the sync key and forgets every link flag, as after the deletion of the account.
    QCoro::Task<> forgetKey();
    void resetLinkFlags();

    const PairingState& state() const { return m_state; }

    // "123 456" for a request's public key; the same code the requesting device shows.
    static QString verificationCode(const DeviceLinkRequest& request);

Q_SIGNALS:
    void changed(const PairingState& state);
    void notice(const SyncNotice& notice);
    void linkPollFinished();
    void keyCheckFinished(bool mismatch);

private:
    QCoro::Task<Expected<LinkKey, SyncKeyStoreError>> loadOrCreateLinkKey();
    QCoro::Task<> runLinkPolling(std::shared_ptr<LoopToken> token);
    QCoro::Task<> publishLinkRequest(QUuid rowId);
    QCoro::Task<> acceptWrappedKey(QString wrapped, QUuid rowId);
    QCoro::Task<> clearLinkMaterial(QUuid rowId);
    QCoro::Task<> refetchAfterNewKey();
    // Loads the key, notes whether one is stored and returns that.
    QCoro::Task<bool> keyStored();
    void setState(const std::function<void(PairingState&)>& change);
    void post(const QString& text, StatusTone tone);

    ClipboardManager& m_manager;
    const SyncServices& m_services;
    bool m_didPublishLinkRequest = false;
    bool m_didClearLinkRequest = false;
    std::optional<bool> m_lastKeyCheckMismatch;
    std::shared_ptr<LoopToken> m_linkPollTask;
    PairingState m_state;
};
