/*
 * Turns each error type into the same small set of diagnostic fields. The typed overloads pick a
 * type name and a numeric code and hand them to the overload taking a type, code and message,
 * which adds a scrubbed message to the fields from DiagLog. Only backend errors pass a message;
 * the others report a code alone.
 */
#include "diag/ErrorFields.h"

#include "account/AuthService.h"
#include "TrovCore/backend/BackendError.h"
#include "backend/RealtimeTypes.h"
#include "diag/DiagLog.h"

#include "QuorrelCore/DeviceLink.h"
#include "QuorrelCore/DiagSanitizer.h"
#include "QuorrelCore/SyncKeyStoring.h"
#include "TrovCore/E2ECrypto.h"
#include "TrovCore/TrovError.h"

DiagFields DiagErrors::errorFields(const QString& type, qint64 code, const QString& message)
{
    DiagError error;
    error.type = type;
    error.domain = type;
    error.code = code;
    DiagFields fields = DiagLog::errorFields(error);
    // Overwrites an err_msg that is already among the fields; an empty message adds nothing.
    if (!message.isEmpty()) fields.insert_or_assign(QStringLiteral("err_msg"), DiagSanitizer::scrub(message, 256));
    return fields;
}

DiagFields DiagErrors::errorFields(const BackendError& error)
{
    return errorFields(QStringLiteral("BackendError"), error.status > 0 ? error.status : qint64(error.kind),
                       error.code);
}

// A wrapped backend failure is reported as a BackendError, so it looks the same whichever way it
// arrived.
DiagFields DiagErrors::errorFields(const AuthError& error)
{
    if (error.kind == AuthError::Kind::backend) return errorFields(error.backend);
    return errorFields(QStringLiteral("AuthServiceError"), qint64(error.kind));
}

DiagFields DiagErrors::errorFields(const RealtimeError& error)
{
    return errorFields(QStringLiteral("RealtimeError"), qint64(error.kind));
}

DiagFields DiagErrors::errorFields(E2ECryptoError error)
{
    return errorFields(QStringLiteral("E2ECryptoError"), qint64(error));
}

DiagFields DiagErrors::errorFields(SyncKeyStoreError error)
{
    return errorFields(QStringLiteral("SyncKeyStoreError"), qint64(error));
}

DiagFields DiagErrors::errorFields(DeviceLinkError error)
{
    return errorFields(QStringLiteral("DeviceLinkError"), qint64(error));
}

DiagFields DiagErrors::errorFields(const TrovError& error)
{
    return errorFields(QStringLiteral("TrovError"),
                       error.kind() == TrovError::Kind::server ? error.code() : qint64(error.kind()));
}

// insert() does not overwrite, so `fields` wins on a shared key: {a: 1} merged with {a: 2, b: 3}
// gives {a: 1, b: 3}.
DiagFields DiagErrors::merged(DiagFields fields, const DiagFields& more)
{
    fields.insert(more.begin(), more.end());
    return fields;
}
