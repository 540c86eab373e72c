#pragma once

#include "QuorrelCore/DiagEvent.h"

#include <QString>

struct AuthError;
struct BackendError;
struct RealtimeError;
class TrovError;
enum class E2ECryptoError;
enum class SyncKeyStoreError;
enum class DeviceLinkError;

// The standard error fields of diagnostic events ("err_type", "err_domain", "err_code" and, where
// the error carries one, a scrubbed "err_msg"); no content, key, token or address goes into them.
namespace DiagErrors {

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

} // namespace DiagErrors
