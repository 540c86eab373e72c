/*
 * Looks up the service address afresh at each call, in the environment first and then in the
 * backend files.
 */
#include "ServiceUrl.h"

#include "Config.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace ServiceUrl {

QString configured()
{
    const QString fromEnvironment = qEnvironmentVariable("TROV_SERVICE_URL");
    // Trimming serves only the emptiness test: a blank value is skipped, a usable one is returned
    // with its spaces.
    if (!fromEnvironment.trimmed().isEmpty()) return fromEnvironment;
    for (const QString& path : Config::defaultBackendLocalFiles()) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QString value =
            QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("TROV_SERVICE_URL")).toString();
        if (!value.trimmed().isEmpty()) return value;
    }
    return {};
}

} // namespace ServiceUrl
