#include "DesktopEntry.h"

#include <QCoreApplication>

QString DesktopEntry::quoted(const QString& argument)
{
    QString escaped = argument;
    for (const char* special : {"\\", "\"", "`", "$"}) {
        const QString s = QString::fromLatin1(special);
        escaped.replace(s, u'\\' + s);
    }
    // "%" has a meaning in Exec lines of its own.
    escaped.replace(QStringLiteral("%"), QStringLiteral("%%"));
    return u'"' + escaped + u'"';
}

QString DesktopEntry::execCommand()
{
    return quoted(QCoreApplication::applicationFilePath());
}
