#pragma once

#include "HttpTypes.h"

#include <QSet>
#include <QString>
#include <QStringList>

// Which other web origins may call the API from a page in a browser (a copy of the web app on a
// static host of its own). Only origins on the list get an answer they can read; nothing the
// request says is ever echoed but an origin found on the list. Callers carry bearer tokens, never
// cookies, so credentials are never allowed.
class CorsPolicy {
public:
    // The browser's form of an origin given by the operator ("https://app.example", the port only
    // when it is not the scheme's own), or an empty string with the reason in `problem`.
    static QString canonicalOrigin(const QString& text, QString* problem);

    // Origins in canonical form.
    void setOrigins(const QStringList& origins);
    bool allows(const QByteArray& origin) const;

    // The paths a page calls: auth, rows, storage and realtime broadcasts over HTTP.
    static bool covers(const QString& path);

    // The answer to OPTIONS on a covered path: 204 with the allowed methods and headers for an
    // allowed origin asking for those, else 403 without any CORS header.
    HttpReply preflight(const HttpRequest& request) const;

    // Lets an allowed page read `reply` (later answers of a deferred reply too).
    void decorate(const HttpRequest& request, HttpReply& reply) const;

    // The request headers the Supabase client libraries send, lower case.
    static const QSet<QByteArray>& allowedHeaders();

private:
    QSet<QByteArray> m_origins;
};
