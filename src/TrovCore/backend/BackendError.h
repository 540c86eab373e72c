#pragma once

#include "TrovCore/HttpExchange.h"

#include <QString>

// What went wrong in a call to the hosted backend.
struct BackendError {
    enum class Kind {
        transport,       // no HTTP answer (network, time-out)
        http,            // an HTTP status outside 200-299 (`status`, `code`, `message` from the body)
        invalidResponse, // an answer the client cannot read
        sessionMissing,  // no session, or the backend says the session is gone
        noPendingSignIn, // a callback arrived although no sign-in of this client is pending
        storageFailed,   // the session store failed
    };
    Kind kind = Kind::transport;
    int status = -1;
    QString code;
    QString message;

    static BackendError fromResponse(const HttpResponse& response);
    static BackendError invalid(const QString& message = {}) { return {Kind::invalidResponse, -1, {}, message}; }
    static BackendError missingSession()
    {
        return {Kind::sessionMissing, -1, {}, QStringLiteral("Auth session missing")};
    }
};

QString describe(const BackendError& error);
