/*
 * Builds the quoted Exec command for the running program and finds its installed desktop entry
 * relative to the executable's directory.
 */
#include "DesktopEntry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString DesktopEntry::quoted(const QString& argument)
{
    QString escaped = argument;
    // The backslash must come first: done later, it would double the backslashes just added,
    // turning $ into \\$ instead of \$.
    for (const char* special : {"\\", "\"", "`", "$"}) {
        const QString s = QString::fromLatin1(special);
        escaped.replace(s, u'\\' + s);
    }
    // "%" has a meaning in Exec lines of its own.
    escaped.replace(QStringLiteral("%"), QStringLiteral("%%"));
    return u'"' + escaped + u'"';
}

QString DesktopEntry::execCommand() { return quoted(QCoreApplication::applicationFilePath()); }

QString DesktopEntry::installedEntry()
{
    const QString path =
        QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/applications/")
                        + QLatin1String(installedEntryName));
    return QFileInfo(path).isFile() ? path : QString();
}
