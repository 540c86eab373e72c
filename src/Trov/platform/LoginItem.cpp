/*
 * Keeps a desktop entry in the user's autostart folder, with the file itself as the only state:
 * isEnabled() reads it afresh on each call, and setEnabled() writes or deletes it and then answers
 * with isEnabled(). The entry written is the installed application's own with one line added, or a
 * built-in one when no installed entry can be used.
 */
#include "LoginItem.h"

#include "diag/Log.h"
#include "QuorrelCore/PrivateFile.h"
#include "platform/DesktopEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace {

QString configHome()
{
    const QString value = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
    return QDir::homePath() + QStringLiteral("/.config");
}

} // namespace

QString LoginItem::autostartFile() { return configHome() + QStringLiteral("/autostart/trov.desktop"); }

bool LoginItem::isEnabled()
{
    const QString path = autostartFile();
    if (!QFileInfo::exists(path)) return false;
    QSettings entry(path, QSettings::IniFormat);
    entry.beginGroup(QStringLiteral("Desktop Entry"));
    return entry.value(QStringLiteral("Hidden")).toString() != u"true"
        && entry.value(QStringLiteral("X-GNOME-Autostart-enabled")).toString() != u"false";
}

bool LoginItem::setEnabled(bool enabled)
{
    const QString path = autostartFile();
    // An entry that already counts as enabled is left untouched, while one switched off by Hidden
    // or X-GNOME-Autostart-enabled is overwritten.
    if (enabled && !isEnabled()) {
        QByteArray entry = "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=Trov\n"
                           "Comment=Clipboard history\n"
                           "Exec="
            + DesktopEntry::execCommand().toUtf8()
            + "\n"
              "Icon=edit-paste\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n";
        // Installed, the autostart entry is a copy of the application's own entry, as desktops
        // expect, so name, icon and program stay those of the package.
        if (const QString installed = DesktopEntry::installedEntry(); !installed.isEmpty()) {
            QFile source(installed);
            const QByteArray header = "[Desktop Entry]\n";
            if (source.open(QIODevice::ReadOnly)) {
                QByteArray copy = source.readAll();
                // The line goes directly below the header, so it lands in that group and not in a
                // later one of the file: a header found at 0 is 16 bytes long, so the insertion is
                // at 16. Without a header the built-in entry stays.
                if (const qsizetype at = copy.indexOf(header); at >= 0) {
                    copy.insert(at + header.size(), "X-GNOME-Autostart-enabled=true\n");
                    entry = copy;
                }
            }
        }
        QDir().mkpath(QFileInfo(path).path());
        if (const auto result = PrivateFile::writeAtomically(path, entry); !result)
            Trov::log(QStringLiteral("Login item update failed: ") + result.error);
    } else if (!enabled && QFileInfo::exists(path)) {
        QFile file(path);
        if (!file.remove()) Trov::log(QStringLiteral("Login item update failed: ") + file.errorString());
    }
    return isEnabled();
}
