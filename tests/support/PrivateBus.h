#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

// The configuration of a private session bus, for tests that start a dbus-daemon of their own.
namespace PrivateBus {

// Links the machine's session services (D-Bus .service files of the data folders) into `folder`,
// except the desktop portals: a program asking for a portal would start portal daemons that
// outlive the test. A test that needs a portal starts its own.
inline bool linkSessionServices(const QString& folder)
{
    if (!QDir().mkpath(folder)) return false;
    QStringList dataFolders = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
    for (const QString& data : std::as_const(dataFolders)) {
        const QDir services(data + QStringLiteral("/dbus-1/services"));
        for (const QFileInfo& service : services.entryInfoList({QStringLiteral("*.service")}, QDir::Files)) {
            const QString name = service.fileName();
            if (name.startsWith(QLatin1String("org.freedesktop.portal."))
                || name.startsWith(QLatin1String("org.freedesktop.impl.portal.")))
                continue;
            const QString link = folder + QLatin1Char('/') + name;
            if (!QFileInfo::exists(link)) QFile::link(service.filePath(), link);
        }
    }
    return true;
}

// Writes a session bus configuration to `file` that listens at the socket `socket` and starts
// services from `services` (none when empty).
inline bool writeConfig(const QString& file, const QString& socket, const QString& services = {})
{
    QFile config(file);
    if (!config.open(QIODevice::WriteOnly)) return false;
    config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig><type>session</type><listen>unix:path="
                 + socket.toUtf8() + "</listen><auth>EXTERNAL</auth>"
                 + (services.isEmpty() ? QByteArray() : "<servicedir>" + services.toUtf8() + "</servicedir>")
                 + "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    return true;
}

} // namespace PrivateBus
