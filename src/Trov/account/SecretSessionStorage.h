#pragma once

#include "backend/AuthSessionStorage.h"

// The backend client's session store in the Secret Service: one item per key under the
// service "com.quorrel.mac", each replaced in one step.
class SecretSessionStorage : public AuthSessionStorage {
public:
    QCoro::Task<Expected<void, AuthStorageFailure>> store(QString key, QByteArray bytes) override;
    QCoro::Task<Expected<std::optional<QByteArray>, AuthStorageFailure>> retrieve(QString key) override;
    QCoro::Task<Expected<void, AuthStorageFailure>> remove(QString key) override;
};
