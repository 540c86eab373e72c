/*
 * Holds the process-wide engine and supplies what it needs from its surroundings: error fields,
 * version and hardware texts, and the upload address. startForApplication() ties the engine to the
 * application's life, from the launch event through changes of the setting to the last save on
 * quit. The stop of the worker thread comes later, in a Qt post routine.
 */
#include "DiagLog.h"

#include "settings/ServiceUrl.h"

#include "settings/Config.h"
#include "settings/UserDefaults.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSysInfo>

DiagEngine& DiagLog::engine()
{
    static DiagEngine* const instance = [] {
        // Never destroyed: events may be recorded until the very end. The worker thread is
        // stopped while Qt is still intact.
        auto* engine = new DiagEngine(DiagEngine::standardSettings());
        // Runs from the QCoreApplication destructor, by which time the static is set and engine()
        // simply returns it.
        qAddPostRoutine([] { DiagLog::engine().shutDown(); });
        return engine;
    }();
    return *instance;
}

DiagFields DiagLog::errorFields(const DiagError& error) { return DiagErrorFields::fields(error); }

DiagFields DiagLog::errorFields(const DiagRestError& error)
{
    DiagFields fields{
        {QStringLiteral("err_type"), error.type},
        {QStringLiteral("err_msg"), DiagSanitizer::scrub(error.message, DiagSanitizer::maxHTTPMessageLength)}};
    // The code is left out when the sanitizer yields none.
    if (std::optional<QString> code = DiagSanitizer::errorCode(error.code))
        fields.emplace(QStringLiteral("err_code"), *code);
    return fields;
}

QString DiagLog::describe(const DiagError& error) { return DiagErrorFields::shortDescription(error); }

QString DiagLog::describe(const DiagRestError& error)
{
    return error.type + QStringLiteral(" code=") + error.code.value_or(QStringLiteral("?"));
}

QString DiagLog::appVersion()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("dev") : version;
}

QString DiagLog::appBuild()
{
#ifdef TROV_BUILD_NUMBER
    return QStringLiteral(TROV_BUILD_NUMBER);
#else
    return QStringLiteral("dev");
#endif
}

QString DiagLog::osVersion()
{
    static const QString version = [] {
        // "6.8.0-45-generic" gives "Linux 6.8.0" and "6.9-rc1" gives "Linux 6.9.0"; text without
        // two leading numbers gives plain "Linux".
        static const QRegularExpression triple(QStringLiteral("^(\\d+)\\.(\\d+)(?:\\.(\\d+))?"));
        const QRegularExpressionMatch match = triple.match(QSysInfo::kernelVersion());
        if (!match.hasMatch()) return QStringLiteral("Linux");
        const QString patch = match.captured(3).isEmpty() ? QStringLiteral("0") : match.captured(3);
        return QStringLiteral("Linux %1.%2.%3").arg(match.captured(1), match.captured(2), patch);
    }();
    return version;
}

QString DiagLog::hardwareModel(const QString& dmiFile)
{
    QFile file(dmiFile);
    if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("PC");
    // Reads at most 256 bytes and trims the line end; a blank file counts as a missing one.
    const QString model = QString::fromUtf8(file.read(256)).trimmed();
    return model.isEmpty() ? QStringLiteral("PC") : model;
}

QUrl DiagLog::endpointFor(const QString& serviceURL)
{
    QUrl url(serviceURL.trimmed(), QUrl::StrictMode);
    // An address with credentials, a query or a fragment is refused, and the empty result turns
    // uploads off.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return {};
    const QString scheme = url.scheme().toLower();
    const bool local = url.host() == u"localhost" || url.host() == u"127.0.0.1";
    const bool localAllowed = qEnvironmentVariable("TROV_ALLOW_LOCAL_BACKEND") == u"1";
    // Uploads carry the access token in a header, so plain http is accepted just for a local host,
    // and then with the environment variable set to exactly "1".
    if (scheme != u"https" && !(scheme == u"http" && local && localAllowed)) return {};
    // Trailing slashes go first: "/base//" becomes "/base/api/diag", and an empty path
    // "/api/diag".
    QString path = url.path();
    while (path.endsWith(u'/')) path.chop(1);
    url.setPath(path + QStringLiteral("/api/diag"));
    return url;
}

QUrl DiagLog::endpoint()
{
    const QString serviceURL = ServiceUrl::configured().trimmed();
    return serviceURL.isEmpty() ? QUrl() : endpointFor(serviceURL);
}

void DiagLog::startForApplication(const Config& config)
{
    DiagEngine& diag = engine();
    // Queued ahead of the launch event, so the worker is started by the time it records that
    // event.
    diag.start(config.diagnosticsEnabled(), UserDefaults().value(QStringLiteral("diag.notice_shown_v1")).toBool(false),
               config.deviceName());
    diag.submit(QStringLiteral("app.launch"), DiagLevel::info, std::nullopt,
                {{QStringLiteral("version"), appVersion()}, {QStringLiteral("os"), osVersion()}});
    // The config is the sender, so the connection ends with it and the captured reference cannot
    // outlive it.
    QObject::connect(&config, &Config::diagnosticsSettingDidChange, qApp,
                     [&config] { engine().setEnabled(config.diagnosticsEnabled()); });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [] {
        engine().submit(QStringLiteral("app.terminate"), DiagLevel::info);
        // Queued after the event above, so that event is among those saved; quitting is held up
        // for one second at most.
        engine().persistForTermination();
    });
}
