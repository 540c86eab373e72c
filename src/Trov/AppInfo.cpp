/*
 * Supplies the build's version string and a short name for the operating system.
 */
#include "AppInfo.h"

#include <QRegularExpression>
#include <QSysInfo>

QString AppInfo::version()
{
    return QStringLiteral(TROV_VERSION);
}

QString AppInfo::osVersion()
{
    // 6.1.0-18-amd64 becomes Linux 6.1.0; a release without a leading digit is kept whole.
    const auto match = QRegularExpression(QStringLiteral("^\\d+(\\.\\d+){0,2}")).match(QSysInfo::kernelVersion());
    return QStringLiteral("Linux ") + (match.hasMatch() ? match.captured() : QSysInfo::kernelVersion());
}
