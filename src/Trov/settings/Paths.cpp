/*
 * Builds the program's file locations from XDG variables with fallbacks below the home directory.
 * It only computes paths and creates no folders.
 */
#include "Paths.h"

#include <QDir>
#include <QStandardPaths>

namespace {

// A relative value is ignored, as the XDG specification asks. XDG_CONFIG_HOME=/tmp/x/ is cleaned
// to /tmp/x and leads to /tmp/x/quorrel, while "conf" falls back to .config in the home directory.
QString xdgBase(const char* variable, const QString& homeRelative)
{
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
    return QDir::cleanPath(QDir::homePath() + u'/' + homeRelative);
}

} // namespace

QString Paths::configDirectory()
{
    return xdgBase("XDG_CONFIG_HOME", QStringLiteral(".config")) + QStringLiteral("/quorrel");
}

QString Paths::configFile() { return configDirectory() + QStringLiteral("/config.json"); }

QString Paths::dataDirectory()
{
    return xdgBase("XDG_DATA_HOME", QStringLiteral(".local/share")) + QStringLiteral("/Quorrel");
}

QString Paths::defaultsFile() { return dataDirectory() + QStringLiteral("/defaults.json"); }

QString Paths::downloadsDirectory()
{
    const QString value = qEnvironmentVariable("XDG_DOWNLOAD_DIR");
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
    // The user's user-dirs.dirs, else ~/Downloads.
    return QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
}
