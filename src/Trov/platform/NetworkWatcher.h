#pragma once

#include <QObject>
#include <QString>

#include <memory>

// The network path: "down", or "up:" and the names of the interfaces that are up (not
// loopback), joined with ",". Reports every change of that signature.
class NetworkWatcher : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void pathChanged(const QString& signature, int interfaceCount);
};

// QNetworkInformation's reachability plus the up, non-loopback interfaces of QNetworkInterface.
// Nothing when no reachability backend can be loaded.
std::unique_ptr<NetworkWatcher> makeQtNetworkWatcher();
