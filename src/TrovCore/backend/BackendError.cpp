/*
 * Turns a failed HTTP exchange into a BackendError and a BackendError into one line of text.
 * fromResponse() separates a missing HTTP answer from an error status, then picks code and message
 * out of the differing body shapes.
 */
#include "TrovCore/backend/BackendError.h"

#include <QJsonObject>

BackendError BackendError::fromResponse(const HttpResponse& response)
{
    if (!response.isHttp()) return {Kind::transport, -1, {}, response.transportErrorText};
    BackendError error{Kind::http, response.status, {}, {}};
    // A body that is not a JSON object gives an empty one here, so code and message stay empty and
    // the status alone tells what happened.
    const QJsonObject body = response.json().object();
    // Auth answers {code,message} or {error_code,msg} or {error,error_description}; REST
    // {code,message}; storage {statusCode,error,message,code}.
    for (const char* key : {"error_code", "code", "error"}) {
        // Only non-empty strings count: in {"code":429,"error_code":"x"} a number could not serve
        // as code, and "x" is taken.
        const QJsonValue value = body.value(QLatin1String(key));
        if (value.isString() && !value.toString().isEmpty()) {
            error.code = value.toString();
            break;
        }
    }
    for (const char* key : {"msg", "message", "error_description", "error"}) {
        const QJsonValue value = body.value(QLatin1String(key));
        if (value.isString() && !value.toString().isEmpty()) {
            error.message = value.toString();
            break;
        }
    }
    // Storage reports most failures as HTTP 400 with the real status in the body.
    const QString bodyStatus = body.value(QStringLiteral("statusCode")).toString();
    // HTTP 400 with "statusCode":"404" becomes status 404. A statusCode that is a JSON number
    // reads as an empty string and leaves 400.
    if (response.status == 400 && !bodyStatus.isEmpty() && bodyStatus.toInt() > 0) error.status = bodyStatus.toInt();
    return error;
}

QString describe(const BackendError& error)
{
    switch (error.kind) {
    case BackendError::Kind::transport: return QStringLiteral("network error: ") + error.message;
    case BackendError::Kind::http:
        // Code and message are filled in by one call, so a "%3" inside the code text is not
        // replaced by the message.
        return QStringLiteral("HTTP %1 %2: %3").arg(error.status).arg(error.code, error.message);
    case BackendError::Kind::invalidResponse:
        return QStringLiteral("invalid response")
            + (error.message.isEmpty() ? QString() : QStringLiteral(": ") + error.message);
    case BackendError::Kind::sessionMissing: return QStringLiteral("auth session missing");
    case BackendError::Kind::noPendingSignIn: return QStringLiteral("no sign-in pending");
    case BackendError::Kind::storageFailed: return QStringLiteral("session store failed");
    }
    return {};
}
