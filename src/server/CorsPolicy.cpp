/*
 * Decides which web origins may read the API's answers and writes the matching CORS headers.
 * Origins given by the operator pass through canonicalOrigin and then setOrigins, after which a
 * request's Origin is compared byte for byte. preflight answers the browser's question in advance,
 * while decorate adds the headers to the real reply, directly or when a deferred one arrives.
 */
#include "CorsPolicy.h"

#include <QUrl>
#include <algorithm>

namespace {

// Must name the same methods as the set in preflight: this text is what the browser is told, the
// set is what is checked.
const QByteArray allowedMethods = "GET, HEAD, POST, PUT, PATCH, DELETE";
// What supabase-js reads from answers beyond the headers every page may read.
const QByteArray exposedHeaders = "Content-Range, Retry-After, X-Supabase-Api-Version";
// Chromium keeps a preflight at most two hours.
const QByteArray preflightMaxAge = "7200";

// The request's Origin when it carries exactly one.
QByteArray originOf(const HttpRequest& request)
{
    QByteArray origin;
    int count = 0;
    // Compares with the lower-case name only, so header names must be stored that way. A missing
    // or repeated Origin gives an empty value, which allows() refuses.
    for (const auto& [name, value] : request.headers) {
        if (name == "origin") {
            origin = value;
            ++count;
        }
    }
    return count == 1 ? origin : QByteArray();
}

QByteArray allowedHeaderList()
{
    // A QSet has no fixed order, so sorting keeps the header the same from one run to the next.
    QList<QByteArray> names = CorsPolicy::allowedHeaders().values();
    std::sort(names.begin(), names.end());
    return names.join(", ");
}

void allowReading(HttpReply& reply, const QByteArray& origin)
{
    // Set even when the origin is refused; otherwise a cache could hand an allowed page the copy
    // stored without the headers it needs.
    reply.header("Vary", "Origin");
    if (origin.isEmpty()) return;
    reply.header("Access-Control-Allow-Origin", origin);
    reply.header("Access-Control-Expose-Headers", exposedHeaders);
}

} // namespace

QString CorsPolicy::canonicalOrigin(const QString& text, QString* problem)
{
    const QString given = text.trimmed();
    if (given == QLatin1String("null")) {
        *problem = QStringLiteral("the origin \"null\" cannot be allowed: pages opened from files and sandboxed frames "
                                  "of any site all send it; serve the page over http(s) and allow that origin");
        return {};
    }
    if (given == QLatin1String("*")) {
        *problem = QStringLiteral("\"*\" would let every web site call this server; name each origin");
        return {};
    }
    QUrl url(given, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        || url.host().isEmpty() || !url.userInfo().isEmpty() || !(url.path().isEmpty() || url.path() == u"/")
        || url.hasQuery() || url.hasFragment()) {
        *problem = QStringLiteral("\"%1\" is not an origin: give SCHEME://HOST[:PORT], e.g. https://app.example")
                       .arg(text);
        return {};
    }
    url.setScheme(scheme);
    url.setPath({});
    if (url.port() == (scheme == QLatin1String("https") ? 443 : 80)) url.setPort(-1);
    return url.toString(QUrl::FullyEncoded);
}

void CorsPolicy::setOrigins(const QStringList& origins)
{
    m_origins.clear();
    // Nothing is normalised here: an entry with a trailing slash would never match what a browser
    // sends.
    for (const QString& origin : origins) m_origins.insert(origin.toUtf8());
}

bool CorsPolicy::allows(const QByteArray& origin) const { return !origin.isEmpty() && m_origins.contains(origin); }

bool CorsPolicy::covers(const QString& path)
{
    static const QStringList prefixes{QStringLiteral("/auth/v1/"), QStringLiteral("/rest/v1/"),
                                      QStringLiteral("/storage/v1/"), QStringLiteral("/realtime/v1/api/")};
    for (const QString& prefix : prefixes) {
        if (path.startsWith(prefix)) return true;
    }
    return false;
}

const QSet<QByteArray>& CorsPolicy::allowedHeaders()
{
    static const QSet<QByteArray> names{
        // every client library
        "authorization", "apikey", "content-type", "x-client-info",
        // auth: the error shape it expects
        "x-supabase-api-version",
        // rows
        "prefer", "accept-profile", "content-profile", "x-retry-count",
        // storage uploads
        "x-upsert", "cache-control", "x-metadata",
        // trace context, when the client is asked to propagate it
        "traceparent", "tracestate", "baggage"};
    return names;
}

HttpReply CorsPolicy::preflight(const HttpRequest& request) const
{
    static const QSet<QByteArray> methods{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
    const QByteArray origin = originOf(request);
    bool fine = allows(origin) && methods.contains(request.header("access-control-request-method"));
    const QByteArray asked = request.header("access-control-request-headers");
    // An empty list passes, as blank names are skipped. One unknown name refuses the whole
    // request: "apikey, X-Upsert" is fine, "apikey, x-other" is not.
    for (const QByteArray& name : asked.split(',')) {
        const QByteArray header = name.trimmed().toLower();
        if (!header.isEmpty() && !allowedHeaders().contains(header)) fine = false;
    }
    if (!fine) {
        HttpReply refused =
            HttpReply::json(403, QJsonObject{{QStringLiteral("message"), QStringLiteral("CORS request not allowed")}});
        // The verdict depends on all three request headers, so caches must tell answers apart by
        // each of them.
        refused.header("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
        return refused;
    }
    static const QByteArray headerList = allowedHeaderList();
    HttpReply reply = HttpReply::empty(204);
    reply.header("Access-Control-Allow-Origin", origin);
    reply.header("Access-Control-Allow-Methods", allowedMethods);
    reply.header("Access-Control-Allow-Headers", headerList);
    reply.header("Access-Control-Max-Age", preflightMaxAge);
    reply.header("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    return reply;
}

void CorsPolicy::decorate(const HttpRequest& request, HttpReply& reply) const
{
    if (!covers(request.path)) return;
    QByteArray origin = originOf(request);
    if (!allows(origin)) origin.clear();
    if (reply.deferred) {
        // The headers belong on the answer that comes later, so the callback is wrapped. The
        // origin is captured by value because the request may be gone by then, and the answer is
        // copied because it arrives const.
        reply.deferred = [inner = std::move(reply.deferred), origin](std::function<void(const HttpReply&)> done) {
            inner([done = std::move(done), origin](const HttpReply& later) {
                HttpReply readable = later;
                allowReading(readable, origin);
                done(readable);
            });
        };
        return;
    }
    allowReading(reply, origin);
}
