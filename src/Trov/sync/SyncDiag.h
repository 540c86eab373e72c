#pragma once

#include "QuorrelCore/DiagEvent.h"

#include <QString>
#include <QUuid>

#include <optional>

struct AuthError;
struct BackendError;
struct RealtimeError;
class TrovError;
enum class E2ECryptoError;
enum class SyncKeyStoreError;
enum class DeviceLinkError;

// The sync engine's diagnostic events and the standard error fields of its failures; no
// content, key, token or address goes into them.
namespace SyncDiag {

void record(const QString& name, DiagLevel level, std::optional<QUuid> item = std::nullopt, DiagFields fields = {});
inline void record(const QString& name, DiagLevel level, DiagFields fields)
{
    record(name, level, std::nullopt, std::move(fields));
}

DiagFields errorFields(const BackendError& error);
DiagFields errorFields(const AuthError& error);
DiagFields errorFields(const RealtimeError& error);
DiagFields errorFields(E2ECryptoError error);
DiagFields errorFields(SyncKeyStoreError error);
DiagFields errorFields(DeviceLinkError error);
DiagFields errorFields(const TrovError& error);
// Any other error: its type name, a code and an optional message (scrubbed).
DiagFields errorFields(const QString& type, qint64 code, const QString& message = {});

DiagFields merged(DiagFields fields, const DiagFields& more);

} // namespace SyncDiag
