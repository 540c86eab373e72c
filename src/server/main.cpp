/*
 * Turns the command line and a few environment variables into one ServerOptions, opens a
 * ServerContext with it and runs a TrovServer on that context until the event loop ends. Options
 * are checked one after another, and the first one refused here ends the process with code 2
 * before the context is opened. A context that does not open or an address that cannot be listened
 * on ends it with code 1. Once the server listens, a single JSON line on stdout tells the starting
 * program the URL and the keys; messages for people go to stderr.
 */
#include "CorsPolicy.h"
#include "EpollEventDispatcher.h"
#include "ServerContext.h"
#include "TrovServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QHostAddress>
#include <QJsonObject>
#include <QRegularExpression>
#include <algorithm>
#include <cstdio>

int main(int argc, char** argv)
{
    // Neither GLib's loop (it keeps socket notifiers in lists that every write walked) nor Qt's
    // poll() loop (it hands every socket to the kernel on every turn): one that scales with the
    // sockets that are ready.
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    // The dispatcher must be set before this constructor runs, because Qt accepts one for the main
    // thread only while none is installed, and the constructor would install its default. Qt owns
    // the object from then on, so nothing here deletes it.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("trov-server"));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Local backend for Trov: auth, tables, realtime, storage and the web service."));
    parser.addHelpOption();
    const QCommandLineOption data(QStringLiteral("data"), QStringLiteral("Data folder."), QStringLiteral("DIR"));
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Address to listen on."),
                                  QStringLiteral("HOST"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port (0 picks a free one)."),
                                  QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption hooks(QStringLiteral("test-hooks"), QStringLiteral("Serve the test hooks under /_test/."));
    const QCommandLineOption jwtExpiry(QStringLiteral("jwt-expiry"),
                                       QStringLiteral("Access token lifetime in seconds."), QStringLiteral("S"),
                                       QStringLiteral("3600"));
    const QCommandLineOption uploadLimit(QStringLiteral("upload-limit"),
                                         QStringLiteral("Largest stored object in bytes."), QStringLiteral("BYTES"),
                                         QStringLiteral("26214436"));
    // No default value is given to the parser, since the default depends on --test-hooks and is
    // chosen below by asking whether the option was set.
    const QCommandLineOption mailInterval(
        QStringLiteral("mail-interval"),
        QStringLiteral("Seconds between two sign-in mails to one address (60; 0 with --test-hooks)."),
        QStringLiteral("S"));
    const QCommandLineOption redirectAllow(
        QStringLiteral("redirect-allow"),
        QStringLiteral("Another allowed sign-in redirect target: a URL, or a pattern where * stands for "
                       "any run without / and . and ** for any run (repeatable)."),
        QStringLiteral("URL"));
    const QCommandLineOption smtp(
        QStringLiteral("smtp"),
        QStringLiteral("Send sign-in mails through this SMTP server: smtp://HOST[:PORT] (STARTTLS) or "
                       "smtps://HOST[:PORT]. Sender, log-in and password come from TROV_SMTP_FROM, "
                       "TROV_SMTP_USER and TROV_SMTP_PASSWORD. Without it, mails go to outbox.jsonl."),
        QStringLiteral("URL"));
    const QCommandLineOption publicUrl(
        QStringLiteral("public-url"),
        QStringLiteral("The address devices reach this server at, e.g. behind a TLS reverse proxy; "
                       "mailed links point there."),
        QStringLiteral("URL"));
    const QCommandLineOption database(
        QStringLiteral("database"),
        QStringLiteral("Keep rows in PostgreSQL: postgresql://USER@HOST[:PORT]/DATABASE (a socket folder as "
                       "?host=/path); default TROV_DATABASE_URL, else SQLite in the data folder. The password comes "
                       "from TROV_DATABASE_PASSWORD or the file named by TROV_DATABASE_PASSWORD_FILE. Instances "
                       "sharing a database share the data folder too (secret, keys and stored objects)."),
        QStringLiteral("URL"));
    const QCommandLineOption maxConnections(QStringLiteral("max-connections"),
                                            QStringLiteral("Open connections, websockets included (900)."),
                                            QStringLiteral("N"), QStringLiteral("900"));
    const QCommandLineOption perClient(QStringLiteral("connections-per-client"),
                                       QStringLiteral("Open connections from one address (64)."), QStringLiteral("N"),
                                       QStringLiteral("64"));
    const QCommandLineOption trustedProxy(
        QStringLiteral("trusted-proxy"),
        QStringLiteral("The address of a load balancer in front (repeatable): its connections count only against "
                       "--max-connections, and the client is the last address it adds to X-Forwarded-For."),
        QStringLiteral("ADDRESS"));
    const QCommandLineOption allowOrigin(
        QStringLiteral("allow-origin"),
        QStringLiteral("A web origin whose pages may call this server from a browser, e.g. the static host of a copy "
                       "of the web app: https://HOST[:PORT] (repeatable; more from TROV_ALLOW_ORIGINS, separated by "
                       "spaces or commas). The server's own origin always may."),
        QStringLiteral("ORIGIN"));
    parser.addOptions({data, host, port, hooks, jwtExpiry, uploadLimit, mailInterval, redirectAllow, smtp, publicUrl,
                       database, maxConnections, perClient, trustedProxy, allowOrigin});
    // For --help or an unknown option this call prints its text and ends the process itself, so
    // the code below sees only options that were parsed.
    parser.process(app);
    if (!parser.isSet(data)) {
        std::fprintf(stderr, "trov-server: --data DIR is required\n");
        return 2;
    }
    ServerOptions options;
    options.dataDir = parser.value(data);
    options.host = parser.value(host);
    bool ok = false;
    // toUShort refuses text that is no number and values above 65535, such as 70000, and then
    // yields 0, which would mean a free port. The flag therefore has to be looked at before the
    // server starts; that happens after the remaining options are read.
    options.port = parser.value(port).toUShort(&ok);
    options.testHooks = parser.isSet(hooks);
    // Text that is no number reads as 0, so "abc", 0 and -5 all become a lifetime of 1 second. The
    // upload limit below follows the same rule with 1 byte.
    options.jwtExpiry = std::max<qint64>(1, parser.value(jwtExpiry).toLongLong());
    options.uploadLimit = std::max<qint64>(1, parser.value(uploadLimit).toLongLong());
    // A value given by the user wins even with test hooks on, and a negative one becomes 0.
    // Without the option the hooks decide: 0 seconds with them, 60 without.
    options.mailInterval = parser.isSet(mailInterval) ? std::max<qint64>(0, parser.value(mailInterval).toLongLong())
        : options.testHooks                           ? 0
                                                      : 60;
    options.redirectAllow = parser.values(redirectAllow);
    // Values outside the range are moved to its nearest end without a message: 5 becomes 16, and
    // so does text that is no number, because it reads as 0. The limit per client below has 1 as
    // its lowest value.
    options.maxConnections = std::clamp(parser.value(maxConnections).toInt(), 16, 1000000);
    options.connectionsPerClient = std::clamp(parser.value(perClient).toInt(), 1, 1000000);
    for (const QString& proxy : parser.values(trustedProxy)) {
        // Only a literal IP address is accepted, as no name lookup is done here. What gets stored
        // is the text made from the parsed address, so different spellings of one IPv6 address end
        // up the same.
        const QHostAddress address(proxy);
        if (address.isNull()) {
            std::fprintf(stderr, "trov-server: --trusted-proxy needs an IP address\n");
            return 2;
        }
        options.trustedProxies.append(address.toString());
    }
    QStringList origins = parser.values(allowOrigin);
    // A run of spaces and commas counts as one separator, so "a, b" gives two origins. Skipping
    // empty parts keeps an unset variable, or a separator at either end, from producing an empty
    // origin that the loop below would refuse.
    origins += qEnvironmentVariable("TROV_ALLOW_ORIGINS")
                   .split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts);
    for (const QString& origin : origins) {
        QString problem;
        // An empty result means the origin was refused, with the reason in the second argument.
        // The canonical form is what is kept, and one bad origin stops the start, whether it came
        // from the option or from the environment.
        const QString canonical = CorsPolicy::canonicalOrigin(origin, &problem);
        if (canonical.isEmpty()) {
            std::fprintf(stderr, "trov-server: --allow-origin: %s\n", qPrintable(problem));
            return 2;
        }
        options.allowedOrigins.append(canonical);
    }
    if (parser.isSet(publicUrl)) {
        // Strict mode makes a malformed address invalid, where the tolerant default would try to
        // repair it.
        const QUrl address(parser.value(publicUrl), QUrl::StrictMode);
        // Only scheme, host and optional port may be given: a path of "/" passes, while "/app", a
        // query or a fragment is refused.
        if (!address.isValid() || (address.scheme() != u"https" && address.scheme() != u"http")
            || address.host().isEmpty() || !(address.path().isEmpty() || address.path() == u"/") || address.hasQuery()
            || address.hasFragment()) {
            std::fprintf(stderr, "trov-server: --public-url needs https://HOST[:PORT]\n");
            return 2;
        }
        options.publicUrl = address.toString(QUrl::StripTrailingSlash);
    }
    // The environment is read only when the option is absent, so an option on the command line
    // overrides it.
    options.databaseUrl = parser.isSet(database) ? parser.value(database) : qEnvironmentVariable("TROV_DATABASE_URL");
    if (parser.isSet(smtp)) {
        QString problem;
        options.smtp = SmtpSettings::fromUrl(parser.value(smtp), &problem);
        if (!options.smtp) {
            std::fprintf(stderr, "trov-server: %s\n", qPrintable(problem));
            return 2;
        }
    }
    if (!ok) {
        std::fprintf(stderr, "trov-server: bad port\n");
        return 2;
    }
    // The options must be complete by now, since the context is built from them. It is declared
    // before the server, which refers to it, so that it is destroyed after the server when main
    // returns.
    ServerContext context(options);
    QString error;
    if (!context.open(&error)) {
        std::fprintf(stderr, "trov-server: %s\n", qPrintable(error));
        return 1;
    }
    TrovServer server(context);
    // An empty string is the sign of failure. With port 0 this URL, not options.port, is where the
    // port in use can be learned.
    const QString url = server.start();
    if (url.isEmpty()) {
        std::fprintf(stderr, "trov-server: cannot listen on %s:%u\n", qPrintable(options.host), options.port);
        return 1;
    }
    // Yields one JSON string with its quotes and escapes. QJsonDocument takes only an array or an
    // object at the top, so the text is wrapped in an array, and the brackets are cut off again:
    // ["abc"] becomes "abc".
    auto quoted = [](const QString& text) {
        return QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    };
    const QByteArray line = "{\"url\":" + quoted(url) + ",\"anon_key\":" + quoted(QString::fromUtf8(context.anonKey()))
        + ",\"service_key\":" + quoted(QString::fromUtf8(context.serviceKey())) + ",\"service_url\":" + quoted(url)
        + "}";
    std::fprintf(stdout, "%s\n", line.constData());
    // Stdout is usually block-buffered when it is a pipe, so without the flush a program waiting
    // for the line could wait as long as the server runs.
    std::fflush(stdout);
    std::fprintf(stderr, "trov-server: listening on %s, data in %s\n", qPrintable(url), qPrintable(options.dataDir));
    return app.exec();
}
