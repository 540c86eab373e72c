/*
 * Forwards the session operations to SecretStore and reduces its errors to a plain
 * AuthStorageFailure, so a caller learns that an operation failed but not why.
 */
#include "SecretSessionStorage.h"

#include "platform/SecretStore.h"

QCoro::Task<Expected<void, AuthStorageFailure>> SecretSessionStorage::store(QString key, QByteArray bytes)
{
    const auto written = co_await SecretStore::write(key, bytes);
    if (!written) co_return AuthStorageFailure{};
    co_return {};
}

QCoro::Task<Expected<std::optional<QByteArray>, AuthStorageFailure>> SecretSessionStorage::retrieve(QString key)
{
    const auto stored = co_await SecretStore::read(key);
    if (!stored) co_return AuthStorageFailure{};
    // A missing item is a successful read that holds an empty optional, which keeps it apart from
    // a failed read.
    if (!stored->has_value()) co_return std::optional<QByteArray>();
    co_return std::optional<QByteArray>((*stored)->view().toByteArray());
}

QCoro::Task<Expected<void, AuthStorageFailure>> SecretSessionStorage::remove(QString key)
{
    const auto removed = co_await SecretStore::remove(key);
    if (!removed) co_return AuthStorageFailure{};
    co_return {};
}
