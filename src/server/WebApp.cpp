/*
 * Answers requests under /app from files built into the binary. reply() sorts out wrong methods
 * and the bare prefix, builds config.json from the running server's settings, and looks up other
 * names through resource(), which caches the bytes it reads. Files and config.json both get the
 * page headers, whose security policy is derived from the server's base URL. The cache is shared
 * by all requests for the life of the process.
 */
#include "WebApp.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QUrl>

namespace {

const QString prefix = QStringLiteral("/app");

// The types must be right, since the replies carry nosniff and browsers then refuse scripts and
// styles with a wrong type. ".json" names don't end in ".js", so the order of these tests doesn't
// matter.
QByteArray typeOf(const QString& name)
{
    if (name.endsWith(QLatin1String(".html"))) return "text/html; charset=utf-8";
    if (name.endsWith(QLatin1String(".js"))) return "text/javascript; charset=utf-8";
    if (name.endsWith(QLatin1String(".css"))) return "text/css; charset=utf-8";
    if (name.endsWith(QLatin1String(".svg"))) return "image/svg+xml";
    if (name.endsWith(QLatin1String(".json"))) return "application/json";
    return "application/octet-stream";
}

// The page's files, read once from the resources; names are flat, so a path with anything but
// one plain file name never reaches the resource system.
const QByteArray* resource(const QString& name)
{
    static QHash<QString, QByteArray> cache;
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"));
    // Allows up to 128 characters and no slash. Dots are allowed, so ".." needs its own test.
    if (!plainName.match(name).hasMatch() || name.contains(QLatin1String(".."))) return nullptr;
    if (const auto found = cache.constFind(name); found != cache.constEnd()) return &found.value();
    QFile file(QStringLiteral(":/app/") + name);
    // Missing names aren't cached, so requests for unknown files can't make the cache grow.
    if (!file.open(QIODevice::ReadOnly)) return nullptr;
    // The pointer leads into the cache, and a later insert may move its values: use it before the
    // next call.
    return &cache.insert(name, file.readAll()).value();
}

HttpReply withPageHeaders(HttpReply reply, const ServerContext& context)
{
    reply.header("Content-Security-Policy", WebApp::contentSecurityPolicy(context.baseUrl()));
    reply.header("X-Content-Type-Options", "nosniff");
    reply.header("Referrer-Policy", "no-referrer");
    reply.header("X-Frame-Options", "DENY");
    reply.header("Cross-Origin-Opener-Policy", "same-origin");
    reply.header("Cross-Origin-Resource-Policy", "same-origin");
    reply.header("Permissions-Policy", "camera=(self), microphone=(), geolocation=(), payment=(), usb=()");
    return reply;
}

HttpReply notFound()
{
    return HttpReply::json(
        404, QJsonObject{{QStringLiteral("message"), QStringLiteral("no Route matched with those values")}});
}

} // namespace

namespace WebApp {

QByteArray contentSecurityPolicy(const QString& backend)
{
    const QUrl url(backend);
    QByteArray origins = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toEncoded();
    QUrl socket = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    socket.setScheme(url.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    origins += ' ' + socket.toEncoded();
    // Inline scripts and styles are blocked. Where browsers enforce trusted types, assigning a
    // string to innerHTML throws, as no policy may be created: page scripts have to build their
    // nodes one by one.
    return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; media-src blob:; "
           "connect-src 'self' "
        + origins
        + "; manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; "
          "require-trusted-types-for 'script'; trusted-types 'none'";
}

std::optional<HttpReply> reply(const HttpRequest& request, const ServerContext& context)
{
    const QString& path = request.path;
    // The slash keeps paths such as "/apple" out.
    if (path != prefix && !path.startsWith(prefix + QLatin1Char('/'))) return std::nullopt;
    if (request.method != "GET" && request.method != "HEAD") {
        HttpReply refused =
            HttpReply::json(405, QJsonObject{{QStringLiteral("message"), QStringLiteral("method not allowed")}});
        refused.header("Allow", "GET, HEAD");
        return refused;
    }
    if (path == prefix) {
        HttpReply moved = HttpReply::empty(302);
        // The trailing slash makes relative links in the page resolve under /app/ and not under
        // the root.
        moved.header("Location", "/app/");
        return moved;
    }
    QString name = path.mid(prefix.size() + 1);
    if (name.isEmpty()) name = QStringLiteral("index.html");
    // Comes before the resource lookup, so a built-in file of this name would never be served.
    if (name == QLatin1String("config.json")) {
        HttpReply config = HttpReply::orderedJson(200,
                                                  {{QStringLiteral("url"), context.baseUrl()},
                                                   {QStringLiteral("anon_key"), QString::fromUtf8(context.anonKey())}});
        config.header("Cache-Control", "no-store");
        return withPageHeaders(config, context);
    }
    const QByteArray* body = resource(name);
    if (!body) return notFound();
    HttpReply file = HttpReply::json(200, *body, typeOf(name));
    // Scripts and styles carry a hash of their content in their name: they never change.
    const bool hashed = name.startsWith(QLatin1String("app."));
    // Hashed files may be kept for 365 days without asking. The others are checked again on each
    // use, so a new index.html leads to the new names. A file named "app." without a hash would
    // stay outdated in browsers.
    file.header("Cache-Control", hashed ? "public, max-age=31536000, immutable" : "no-cache");
    return withPageHeaders(file, context);
}

} // namespace WebApp
