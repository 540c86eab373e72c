/*
 * Routes requests from the HTTP front to the auth, REST, storage, web and realtime services. The
 * constructor wires the callbacks, and start() brings up the relay, the row writer and the
 * listener in that order. An ordinary request meets admit() on its head and then serve(), which
 * plays a scripted fault or goes on through route() and dispatch(); an accepted websocket goes to
 * the realtime hub instead. gate() holds the key checks for both admit() and dispatch().
 * testHook() fills m_faults, serve() counts it down and acceptUpgrade() just looks at it.
 */
#include "TrovServer.h"

#include "QueryString.h"
#include "WebApp.h"

#include <QJsonArray>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

namespace {

// The header wins over the query parameter, even when it is empty. The parameter is needed because
// browsers can't set headers on a websocket handshake.
QByteArray apiKeyOf(const HttpRequest& request)
{
    if (request.hasHeader("apikey")) return request.header("apikey");
    return QueryString::value(QueryString::parse(request.rawQuery), QStringLiteral("apikey")).toUtf8();
}

QByteArray bearerOf(const HttpRequest& request)
{
    const QByteArray authorization = request.header("authorization");
    // Both spellings are seven characters long, hence mid(7). Another scheme or spelling gives an
    // empty token, which callers treat like a missing header.
    if (authorization.startsWith("Bearer ") || authorization.startsWith("bearer "))
        return authorization.mid(7).trimmed();
    return {};
}

HttpReply gatewayError(const char* message, const char* hint)
{
    return HttpReply::orderedJson(
        401, {{QStringLiteral("message"), QLatin1String(message)}, {QStringLiteral("hint"), QLatin1String(hint)}});
}

HttpReply sizeLimitExceeded()
{
    return HttpReply::json(413,
                           QJsonObject{{QStringLiteral("message"), QStringLiteral("Request size limit exceeded")}});
}

// The trailing slashes matter: "/auth/v1" alone belongs to no service, and dispatch() cuts off
// exactly this prefix to get the service's own path.
const QStringList& gatedServices()
{
    static const QStringList gated{QStringLiteral("/auth/v1/"), QStringLiteral("/rest/v1/"),
                                   QStringLiteral("/storage/v1/"), QStringLiteral("/realtime/v1/")};
    return gated;
}

QString serviceOf(const QString& path)
{
    for (const QString& prefix : gatedServices()) {
        if (path.startsWith(prefix)) return prefix;
    }
    return {};
}

HttpLimits limitsFor(const ServerOptions& options)
{
    HttpLimits limits;
    limits.total = options.maxConnections;
    limits.perClient = options.connectionsPerClient;
    limits.trustedProxies = options.trustedProxies;
    // Keep clear of the descriptor limit: files, the database and its journal need some.
    struct rlimit files { };
    // Aims for 64 descriptors beyond the connections, and for no less than 4096. With 5000
    // connections configured that is 5064.
    const rlim_t wanted = rlim_t(std::max(4096, options.maxConnections + 64));
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        if (files.rlim_cur < files.rlim_max && files.rlim_cur < wanted) {
            // An unprivileged process may raise its soft limit up to the hard limit but not past
            // it, so the wish is capped there.
            files.rlim_cur = std::min<rlim_t>(files.rlim_max, wanted);
            setrlimit(RLIMIT_NOFILE, &files);
        }
        // Lowers the connection total when descriptors are short: a limit that stays at 1024 with
        // 2000 connections configured gives 960.
        if (files.rlim_cur != RLIM_INFINITY) limits.total = std::clamp<int>(int(files.rlim_cur) - 64, 16, limits.total);
    }
    return limits;
}

} // namespace

// The callbacks are set here, before start() listens, so that no request can arrive ahead of them.
// m_web keeps references to m_auth and m_storage, which therefore have to stay declared before it
// in the class.
TrovServer::TrovServer(ServerContext& context)
    : m_context(context)
    , m_front(limitsFor(context.options()))
    , m_auth(context)
    , m_rest(context)
    , m_storage(context)
    , m_web(context, m_auth, m_storage)
    , m_realtime(context)
{
    m_rest.onInsert = [this](const Table& table, const QVariantMap& row, qint64 commit) {
        m_realtime.notifyInsert(table, row, commit);
    };
    // A deleted account's channels close at once; its tokens are refused from then on.
    m_web.onAccountDeleted = [this](const QString&) { m_realtime.recheckTokens(); };
    m_front.admit = [this](const HttpRequest& request) { return admit(request); };
    m_front.acceptUpgrade = [this](const HttpRequest& request) { return acceptUpgrade(request); };
    m_front.serve = [this](const HttpRequest& request, std::shared_ptr<HttpResponder> responder) {
        serve(request, std::move(responder));
    };
    m_front.webSocket = [this](std::unique_ptr<QWebSocket> socket) {
        // Read before the move: as arguments of one call, the socket could be moved away before
        // its URL was read.
        const QUrl url = socket->requestUrl();
        m_realtime.accept(std::move(socket), url);
    };
}

QString TrovServer::start()
{
    // The relay and the writer must run before the port opens. The checks stop at the first
    // failure, so the writer isn't started when the relay fails, and the problem printed belongs
    // to the step that failed.
    if (QString problem; !m_realtime.startRelay(&problem) || !m_writer.start(m_context.database(), &problem)) {
        std::fprintf(stderr, "trov-server: %s\n", qPrintable(problem));
        return {};
    }
    m_rest.setWriter(&m_writer);
    const QHostAddress address(m_context.options().host);
    // A host that isn't a literal IP address, such as "localhost", gives a null address and
    // listens on IPv4 loopback. The URL below still shows the host as configured.
    const quint16 port =
        m_front.listen(address.isNull() ? QHostAddress(QHostAddress::LocalHost) : address, m_context.options().port);
    if (port == 0) return {};
    QString host = m_context.options().host;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) host = QLatin1Char('[') + host + QLatin1Char(']');
    const QString url = QStringLiteral("http://%1:%2").arg(host).arg(port);
    // Set after listen(), because the URL carries the port that listen() returned. A configured
    // public URL replaces it as the base URL, while the caller of start() still gets the listening
    // address.
    m_context.setBaseUrl(m_context.options().publicUrl.isEmpty() ? url : m_context.options().publicUrl);
    QString problem;
    // The server's own origin joins the allowed ones. The list is copied first, so the options
    // stay as they were configured.
    m_cors.setOrigins(QStringList(m_context.options().allowedOrigins)
                      << CorsPolicy::canonicalOrigin(m_context.baseUrl(), &problem));
    return url;
}

// Decides on the API key alone and leaves the fault's count untouched. The refused upgrade comes
// back through serve(), which uses up one count and sends the scripted status.
bool TrovServer::acceptUpgrade(const HttpRequest& request)
{
    // Anything refused here is answered as an ordinary request by route().
    if (request.path != QLatin1String("/realtime/v1/websocket")) return false;
    // A scripted fault on the socket path refuses the upgrade with its status.
    if (m_faults.contains(request.path)) return false;
    return m_context.isApiKey(apiKeyOf(request));
}

// Returns the refusal, or nothing when the request may go on. It runs before the body is there and
// again in dispatch(), so it must rely on nothing but the head and must not change any state.
std::optional<HttpReply> TrovServer::gate(const HttpRequest& request)
{
    const QString& path = request.path;
    if (path.startsWith(QLatin1String("/_test/"))) {
        if (!m_context.options().testHooks)
            return HttpReply::json(404, QJsonObject{{QStringLiteral("error"), QStringLiteral("not_found")}});
        return std::nullopt;
    }
    // These paths take a user's bearer token and no API key, so the web service decides about the
    // caller itself.
    if (path.startsWith(QLatin1String("/api/")))
        return m_web.refuseCaller(request, m_context.resolve(bearerOf(request)));
    const QString service = serviceOf(path);
    // Paths outside the services need no key: dispatch() answers them with the web app or a 404.
    if (service.isEmpty()) return std::nullopt;
    // A browser asks before a cross-origin call, without the key.
    if (request.method == "OPTIONS" && CorsPolicy::covers(path)) return std::nullopt;
    // GET /auth/v1/verify is opened from a mail by a browser: it needs no key.
    const bool linkClick = path == QLatin1String("/auth/v1/verify") && request.method == "GET";
    // GET is exempt here as well; any other method on this path still needs the key.
    const bool consentStep = path == QLatin1String("/auth/v1/authorize") && request.method == "GET";
    const QByteArray key = apiKeyOf(request);
    if (!linkClick && !consentStep) {
        if (key.isEmpty())
            return gatewayError("No API key found in request", "No `apikey` request header or url param was found.");
        if (!m_context.isApiKey(key))
            return gatewayError("Invalid API key", "Double check your Supabase `anon` or `service_role` API key.");
    }
    if (service == QLatin1String("/storage/v1/")) {
        // Without a bearer token the API key stands in for it, as in dispatch(). Both places must
        // choose the same token, or the caller checked here would not be the one served. Refusing
        // at this point spares receiving a large upload in vain.
        QByteArray token = bearerOf(request);
        return StorageService::refuseCaller(m_context.resolve(token.isEmpty() ? key : token));
    }
    return std::nullopt;
}

// Settles from the head whether the request is refused, how large its body may be and what an
// oversized one is answered with. The small limit applies unless one of the branches raises it.
HttpAdmission TrovServer::admit(const HttpRequest& request)
{
    HttpAdmission admission;
    admission.refusal = gate(request);
    // Without the CORS headers a page of an allowed origin would see a bare network error instead
    // of this refusal.
    if (admission.refusal) m_cors.decorate(request, *admission.refusal);
    admission.maxBody = maxSmallBody;
    admission.tooLarge = sizeLimitExceeded();
    const QString& path = request.path;
    if (path.startsWith(QLatin1String("/storage/v1/object/"))
        && (request.method == "POST" || request.method == "PUT")) {
        // The limit is for the whole body, form fields included: an upload limit of 50 MiB admits
        // 51 MiB here, so it doesn't hold the file itself to 50.
        admission.maxBody = m_context.options().uploadLimit + formOverhead;
        admission.tooLarge = StorageService::tooLarge();
        admission.spoolFolder = m_context.objectsDir();
    } else if (path == QLatin1String("/api/diag")) {
        admission.maxBody = WebService::maxDiagBody;
        admission.tooLarge = HttpReply::json(413, QJsonObject{{QStringLiteral("error"), QStringLiteral("too_large")}});
    } else if (path.startsWith(QLatin1String("/rest/v1/")) || path.startsWith(QLatin1String("/realtime/v1/api/"))) {
        admission.maxBody = maxRowsBody;
    }
    // Comes after the branches because they replace the reply, which would lose its headers.
    m_cors.decorate(request, admission.tooLarge);
    return admission;
}

// Plays a scripted fault if the path has one, otherwise answers at once. The fault is matched on
// the exact path, whatever the method or query.
void TrovServer::serve(const HttpRequest& request, std::shared_ptr<HttpResponder> responder)
{
    const auto fault = m_faults.find(request.path);
    if (fault != m_faults.end() && fault->count > 0) {
        // Copied because the erase below invalidates the iterator. The count goes down on arrival
        // and not after the delay, so with a count of 1 a second request sent during the wait is
        // answered normally.
        const Fault current = *fault;
        if (--fault->count == 0) m_faults.erase(fault);
        // The request is held back before it is handled, so a delayed insert is stored late too.
        const auto handle = [this, request, responder, current] {
            // A client that gave up during the delay gets nothing handled at all: its insert isn't
            // stored.
            if (!responder->connected()) return;
            // Status 0 means a delay alone, followed by the normal answer.
            if (!current.status) return answer(route(request), responder);
            HttpReply scripted =
                HttpReply::json(current.status, current.body.isEmpty() ? QByteArray("{}") : current.body);
            // A scripted reply bypasses route(), where the others get their CORS headers.
            m_cors.decorate(request, scripted);
            answer(scripted, responder);
        };
        if (current.delayMs <= 0)
            handle();
        else
            QTimer::singleShot(current.delayMs, this, handle);
        return;
    }
    answer(route(request), responder);
}

void TrovServer::answer(const HttpReply& reply, const std::shared_ptr<HttpResponder>& responder)
{
    if (reply.deferred) {
        // The callback holds its own reference to the responder, which keeps it alive until the
        // later reply arrives.
        reply.deferred([responder](const HttpReply& later) { responder->reply(later); });
        return;
    }
    responder->reply(reply);
}

HttpReply TrovServer::route(const HttpRequest& request)
{
    // Has to come before dispatch(): a preflight carries no key or token, and gate() lets it pass
    // under this same condition.
    if (request.method == "OPTIONS" && CorsPolicy::covers(request.path)) return m_cors.preflight(request);
    HttpReply reply = dispatch(request);
    m_cors.decorate(request, reply);
    return reply;
}

HttpReply TrovServer::dispatch(const HttpRequest& request)
{
    // Repeats the check made in admit(), because route() is public and can be called without it.
    if (auto refusal = gate(request)) return *refusal;
    const QString& path = request.path;
    // Cuts off "/_test/", seven characters: "/_test/fault" is passed on as "fault". For "/api/"
    // below it is five.
    if (path.startsWith(QLatin1String("/_test/"))) return testHook(request, path.mid(7));
    if (path.startsWith(QLatin1String("/api/"))) {
        const Caller caller = m_context.resolve(bearerOf(request));
        return m_web.handle(request, path.mid(5), caller);
    }
    // Gives nothing for paths outside /app, which then go on to the services.
    if (auto page = WebApp::reply(request, m_context)) return *page;
    const QString service = serviceOf(path);
    if (service.isEmpty())
        return HttpReply::json(
            404, QJsonObject{{QStringLiteral("message"), QStringLiteral("no Route matched with those values")}});
    QByteArray token = bearerOf(request);
    // A request with just the API key acts as whoever that key resolves to.
    if (token.isEmpty()) token = apiKeyOf(request);
    const Caller caller = m_context.resolve(token);
    const QString rest = path.mid(service.size());
    if (service == QLatin1String("/auth/v1/")) return m_auth.handle(request, rest, caller);
    if (service == QLatin1String("/rest/v1/")) return m_rest.handle(request, rest, caller);
    if (service == QLatin1String("/storage/v1/")) return m_storage.handle(request, rest, caller);
    static const QString broadcastRoute = QStringLiteral("api/broadcast");
    // Accepts the bare route or one followed by a slash, so "api/broadcasts" doesn't match. The
    // size test comes first and keeps at() within the string.
    if (rest.startsWith(broadcastRoute) && request.method == "POST"
        && (rest.size() == broadcastRoute.size() || rest.at(broadcastRoute.size()) == QLatin1Char('/')))
        return broadcastOverHttp(request, rest.mid(broadcastRoute.size() + 1), caller);
    // Reached with a valid key when the request wasn't upgraded, for example a plain GET. With a
    // wrong key gate() has already answered 401.
    if (rest == QLatin1String("websocket"))
        return HttpReply::json(400,
                               QJsonObject{{QStringLiteral("error"), QStringLiteral("websocket upgrade required")}});
    return HttpReply::json(
        404, QJsonObject{{QStringLiteral("message"), QStringLiteral("no Route matched with those values")}});
}

// Broadcasts sent over HTTP, both forms answer 202:
//   POST /realtime/v1/api/broadcast {"messages":[{"topic","event","payload","private"}]}
//   POST /realtime/v1/api/broadcast/<sub-topic>/events/<event>[?private=true] with the payload as body
HttpReply TrovServer::broadcastOverHttp(const HttpRequest& request, const QString& route, const Caller& caller)
{
    if (!caller.ok())
        return HttpReply::json(401, QJsonObject{{QStringLiteral("message"), QStringLiteral("Unauthorized")}});
    // Builds a channel for this one message, since an HTTP sender has joined none. The topic gets
    // the prefix here: "room" becomes "realtime:room". The caller's principal goes along as the
    // sender's.
    auto deliver = [&](const QString& subTopic, bool isPrivate, const QJsonValue& event, const QJsonValue& payload) {
        RealtimeConnection::Channel channel;
        channel.subTopic = subTopic;
        channel.topic = QStringLiteral("realtime:") + subTopic;
        channel.isPrivate = isPrivate;
        channel.principal = caller.principal;
        m_realtime.broadcast(nullptr, channel, nullptr,
                             QJsonObject{{QStringLiteral("type"), QStringLiteral("broadcast")},
                                         {QStringLiteral("event"), event},
                                         {QStringLiteral("payload"), payload}});
    };
    const QJsonDocument document = QJsonDocument::fromJson(request.body);
    if (route.isEmpty()) {
        // A body that isn't a JSON object has no messages and ends in the 422. An empty array
        // passes and sends nothing.
        const QJsonValue messages = document.object().value(QStringLiteral("messages"));
        if (!messages.isArray())
            return HttpReply::json(422,
                                   QJsonObject{{QStringLiteral("error"), QStringLiteral("messages are required")}});
        for (const QJsonValue& value : messages.toArray()) {
            const QJsonObject message = value.toObject();
            deliver(message.value(QStringLiteral("topic")).toString(),
                    message.value(QStringLiteral("private")).toBool(), message.value(QStringLiteral("event")),
                    message.value(QStringLiteral("payload")));
        }
        return HttpReply::empty(202);
    }
    static const QString eventsMarker = QStringLiteral("/events/");
    // The last marker splits the route, so a sub-topic may contain one itself:
    // "a/events/b/events/c" is topic "a/events/b" with event "c". A position of 0 would mean an
    // empty topic and is refused, like a missing marker.
    const qsizetype marker = route.lastIndexOf(eventsMarker);
    if (marker <= 0 || !document.isObject())
        return HttpReply::json(
            422,
            QJsonObject{{QStringLiteral("error"), QStringLiteral("topic, event and a JSON payload are required")}});
    // Anything but the exact word "true" makes the message public.
    const bool isPrivate =
        QueryString::value(QueryString::parse(request.rawQuery), QStringLiteral("private")) == QLatin1String("true");
    deliver(route.left(marker), isPrivate, route.mid(marker + eventsMarker.size()), document.object());
    return HttpReply::empty(202);
}

// Test hooks (only with --test-hooks), all POST with a JSON body:
//   /_test/drop-websockets   {}                                   closes every realtime socket
//   /_test/drop-broadcasts   {"count"}                            the next `count` broadcasts sent over sockets reach nobody
//   /_test/fault             {"path", "count", "status", "delay_ms", "body"}
//                            the next `count` requests on `path` wait `delay_ms` and, when
//                            `status` is set, are answered with it (and `body`) instead; on
//                            /realtime/v1/websocket the upgrade is refused with that status
//   /_test/expire-tokens     {}                                   every access token issued so far expires
//   /_test/diag-answers      {"answers":[{"status","body","retry_after"}]}  next /api/diag answers
HttpReply TrovServer::testHook(const HttpRequest& request, const QString& hook)
{
    // Unreadable JSON becomes an empty object, so a hook then works with its defaults.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    if (request.method != "POST")
        return HttpReply::json(405, QJsonObject{{QStringLiteral("error"), QStringLiteral("method_not_allowed")}});
    if (hook == QLatin1String("drop-websockets")) {
        m_realtime.dropAll();
    } else if (hook == QLatin1String("drop-broadcasts")) {
        m_realtime.dropBroadcasts(body.value(QStringLiteral("count")).toInt(1));
    } else if (hook == QLatin1String("fault")) {
        Fault fault;
        fault.count = body.value(QStringLiteral("count")).toInt(1);
        fault.status = body.value(QStringLiteral("status")).toInt(0);
        fault.delayMs = body.value(QStringLiteral("delay_ms")).toInt(0);
        const QJsonValue answer = body.value(QStringLiteral("body"));
        // An object is sent as compact JSON, a string as its plain bytes, which lets a test send a
        // body that isn't JSON.
        if (answer.isObject())
            fault.body = QJsonDocument(answer.toObject()).toJson(QJsonDocument::Compact);
        else if (answer.isString())
            fault.body = answer.toString().toUtf8();
        const QString path = body.value(QStringLiteral("path")).toString();
        if (path.isEmpty() || fault.count <= 0)
            return HttpReply::json(
                400, QJsonObject{{QStringLiteral("error"), QStringLiteral("path and count are required")}});
        // Replaces a fault already set for this path together with what is left of its count.
        m_faults.insert(path, fault);
    } else if (hook == QLatin1String("expire-tokens")) {
        m_context.expireIssuedTokens();
        // Must follow the expiry, so that the hub finds the tokens of open channels expired.
        m_realtime.recheckTokens();
    } else if (hook == QLatin1String("diag-answers")) {
        QList<WebService::ScriptedAnswer> answers;
        for (const QJsonValue& value : body.value(QStringLiteral("answers")).toArray()) {
            const QJsonObject item = value.toObject();
            WebService::ScriptedAnswer answer;
            answer.status = item.value(QStringLiteral("status")).toInt(200);
            const QJsonValue answerBody = item.value(QStringLiteral("body"));
            answer.body = answerBody.isString() ? answerBody.toString().toUtf8()
                                                : QJsonDocument(answerBody.toObject()).toJson(QJsonDocument::Compact);
            // Going through a variant accepts both 5 and "5". When absent it stays empty, and
            // diag() then sends no Retry-After header.
            answer.retryAfter = item.value(QStringLiteral("retry_after")).toVariant().toString().toUtf8();
            answers.append(answer);
        }
        m_web.scriptDiagAnswers(answers);
    } else {
        return HttpReply::json(404, QJsonObject{{QStringLiteral("error"), QStringLiteral("unknown hook")}});
    }
    return HttpReply::json(200, QJsonObject{{QStringLiteral("ok"), true}});
}
