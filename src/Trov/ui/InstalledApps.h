#pragma once

#include <QIcon>
#include <QList>
#include <QString>

#include <optional>

// Applications known from the desktop entries of the XDG data folders.
namespace InstalledApps {

struct App {
    QString id; // what the active-window lookup reports: StartupWMClass, else the entry's name
    QString name;
    QString iconName;
};

QList<App> all();
std::optional<App> find(const QString& id);

} // namespace InstalledApps
