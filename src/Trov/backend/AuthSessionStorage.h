#pragma once

#include "TrovCore/Expected.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <optional>

struct AuthStorageFailure { };

// Where the auth client keeps its session and pending PKCE verifier between runs.
class AuthSessionStorage {
public:
    virtual ~AuthSessionStorage() = default;
    virtual QCoro::Task<Expected<void, AuthStorageFailure>> store(QString key, QByteArray bytes) = 0;
    // Nothing when no item is stored under `key`.
    virtual QCoro::Task<Expected<std::optional<QByteArray>, AuthStorageFailure>> retrieve(QString key) = 0;
    virtual QCoro::Task<Expected<void, AuthStorageFailure>> remove(QString key) = 0;
};
