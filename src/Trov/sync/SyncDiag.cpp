#include "SyncDiag.h"

#include "account/AuthService.h"
#include "backend/BackendError.h"
#include "backend/RealtimeTypes.h"
#include "diag/DiagLog.h"

#include "QuorrelCore/DeviceLink.h"
#include "QuorrelCore/SyncKeyStoring.h"
#include "TrovCore/E2ECrypto.h"
#include "TrovCore/TrovError.h"

namespace {

DiagFields described(const QString& type, qint64 code, const QString& message = {})
{
    DiagError error;
    error.type = type;
    error.domain = type;
    error.code = code;
    DiagFields fields = DiagLog::errorFields(error);
    if (!message.isEmpty()) fields.insert_or_assign(QStringLiteral("err_msg"), DiagSanitizer::scrub(message, 256));
    return fields;
}

} // namespace

void SyncDiag::record(const QString& name, DiagLevel level, std::optional<QUuid> item, DiagFields fields)
{
    DiagLog::engine().submit(name, level, item, std::move(fields));
}

DiagFields SyncDiag::errorFields(const BackendError& error)
{
    return described(QStringLiteral("BackendError"), error.status > 0 ? error.status : qint64(error.kind), error.code);
}

DiagFields SyncDiag::errorFields(const AuthError& error)
{
    if (error.kind == AuthError::Kind::backend) return errorFields(error.backend);
    return described(QStringLiteral("AuthServiceError"), qint64(error.kind));
}

DiagFields SyncDiag::errorFields(const RealtimeError& error)
{
    return described(QStringLiteral("RealtimeError"), qint64(error.kind));
}

DiagFields SyncDiag::errorFields(E2ECryptoError error)
{
    return described(QStringLiteral("E2ECryptoError"), qint64(error));
}

DiagFields SyncDiag::errorFields(SyncKeyStoreError error)
{
    return described(QStringLiteral("SyncKeyStoreError"), qint64(error));
}

DiagFields SyncDiag::errorFields(DeviceLinkError error)
{
    return described(QStringLiteral("DeviceLinkError"), qint64(error));
}

DiagFields SyncDiag::merged(DiagFields fields, const DiagFields& more)
{
    fields.insert(more.begin(), more.end());
    return fields;
}

DiagFields SyncDiag::errorFields(const TrovError& error)
{
    return described(QStringLiteral("TrovError"),
                     error.kind() == TrovError::Kind::server ? error.code() : qint64(error.kind()));
}

DiagFields SyncDiag::errorFields(const QString& type, qint64 code, const QString& message)
{
    return described(type, code, message);
}
