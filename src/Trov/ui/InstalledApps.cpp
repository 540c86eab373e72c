/*
 * Scans the desktop entry files in the standard application folders to give names and icons for
 * application ids. all() keeps the first file of each name, has readEntry() parse it and sorts the
 * result by name; find() repeats that whole scan on each call.
 */
#include "InstalledApps.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QTextStream>

#include <algorithm>

namespace {

std::optional<InstalledApps::App> readEntry(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return std::nullopt;
    QTextStream stream(&file);
    bool inEntry = false;
    QHash<QString, QString> keys;
    while (!stream.atEnd()) {
        const QString line = stream.readLine().trimmed();
        if (line.startsWith(u'[')) {
            inEntry = line == u"[Desktop Entry]";
            continue;
        }
        const int equals = line.indexOf(u'=');
        // Splits at the first equals sign, so a value may contain more of them. A translated key
        // such as Name[de] is stored under its full text and does not replace Name.
        if (inEntry && equals > 0) keys.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    if (keys.value(QStringLiteral("Type")) != u"Application" || keys.value(QStringLiteral("NoDisplay")) == u"true"
        || keys.value(QStringLiteral("Hidden")) == u"true" || keys.value(QStringLiteral("Name")).isEmpty())
        return std::nullopt;
    QString id = keys.value(QStringLiteral("StartupWMClass"));
    if (id.isEmpty()) id = QFileInfo(path).completeBaseName();
    return InstalledApps::App{id, keys.value(QStringLiteral("Name")), keys.value(QStringLiteral("Icon"))};
}

} // namespace

QList<InstalledApps::App> InstalledApps::all()
{
    QList<App> apps;
    QSet<QString> seen;
    for (const QString& folder : QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation)) {
        QDirIterator it(folder, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (seen.contains(it.fileName())) continue;
            // Marked before parsing: an entry rejected as hidden in an earlier folder still masks
            // the file of the same name in a later one.
            seen.insert(it.fileName());
            if (auto app = readEntry(path)) apps.append(*app);
        }
    }
    std::sort(apps.begin(), apps.end(),
              [](const App& a, const App& b) { return a.name.localeAwareCompare(b.name) < 0; });
    return apps;
}

std::optional<InstalledApps::App> InstalledApps::find(const QString& id)
{
    for (const App& app : all()) {
        if (app.id.compare(id, Qt::CaseInsensitive) == 0) return app;
    }
    return std::nullopt;
}
