#pragma once

#include "TrovCore/Identifiers.h"
#include "QuorrelCore/SyncKeyStoring.h"

#include <QString>

// A key kept in the Secret Service under the service "com.quorrel.mac" and one account.
class KeychainSyncKeyStore : public SyncKeyStoring {
public:
    static inline const QString service = QStringLiteral("com.quorrel.mac");
    static inline const QString account = Identifiers::syncKeyItem;
    static inline const QString linkAccount = Identifiers::linkKeyItem;

    explicit KeychainSyncKeyStore(QString accountName = account) : m_accountName(std::move(accountName)) {}

    QString accountName() const { return m_accountName; }

    QCoro::Task<StoredKey> load() override;
    QCoro::Task<StoreResult> save(QByteArrayView key) override;
    QCoro::Task<StoreResult> remove() override;

private:
    QString m_accountName;
};
