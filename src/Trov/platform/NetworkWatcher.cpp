/*
 * Turns Qt's reachability and the list of running interfaces into one signature string, sent by a
 * signal. Each reachability change, and one timer shot after construction, runs report(), which
 * reads both sources again and keeps nothing between runs, so the same signature can be sent twice
 * in a row.
 */
#include "NetworkWatcher.h"

#include <QNetworkInformation>
#include <QNetworkInterface>
#include <QTimer>

namespace {

class QtNetworkWatcher : public NetworkWatcher {
    Q_OBJECT
public:
    explicit QtNetworkWatcher(QNetworkInformation* information)
        : m_information(information)
    {
        connect(information, &QNetworkInformation::reachabilityChanged, this, &QtNetworkWatcher::report);
        // The interface list has no change notification; a reachability change is the usual
        // sign, and the signature is read again then. The first report comes from the event loop.
        QTimer::singleShot(0, this, &QtNetworkWatcher::report);
    }

private:
    void report()
    {
        // Disconnected is the one state left out, so a backend that cannot tell (Unknown) counts
        // as up and the interface list decides.
        const bool up = m_information->reachability() == QNetworkInformation::Reachability::Online
            || m_information->reachability() == QNetworkInformation::Reachability::Site
            || m_information->reachability() == QNetworkInformation::Reachability::Local
            || m_information->reachability() == QNetworkInformation::Reachability::Unknown;
        QStringList names;
        for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
            const auto flags = interface.flags();
            if (flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning)
                && !flags.testFlag(QNetworkInterface::IsLoopBack))
                names.append(interface.name());
        }
        if (!up || names.isEmpty()) {
            Q_EMIT pathChanged(QStringLiteral("down"), 0);
            return;
        }
        // With eth0 and wlan0 running this sends "up:eth0,wlan0" and 2.
        Q_EMIT pathChanged(QStringLiteral("up:") + names.join(QLatin1Char(',')), int(names.size()));
    }

    QNetworkInformation* m_information;
};

} // namespace

std::unique_ptr<NetworkWatcher> makeQtNetworkWatcher()
{
    // The load by feature is tried only after the default backend fails; a null result tells the
    // caller to do without a watcher.
    if (!QNetworkInformation::loadDefaultBackend()
        && !QNetworkInformation::load(QNetworkInformation::Feature::Reachability))
        return nullptr;
    QNetworkInformation* information = QNetworkInformation::instance();
    if (!information) return nullptr;
    return std::make_unique<QtNetworkWatcher>(information);
}

#include "NetworkWatcher.moc"
