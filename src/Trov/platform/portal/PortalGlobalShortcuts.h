#pragma once

#include "platform/GlobalShortcuts.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <QCoroTask>

class QDBusMessage;
class QDBusServiceWatcher;

// Global shortcuts through the desktop portal's GlobalShortcuts interface (KDE Plasma 5.27 and
// later), for Wayland sessions where no program may grab keys. Trov's bindings go to the desktop as
// preferred triggers of one portal session; the desktop decides (it may ask the user, and keeps
// what the user changes in its own settings) and reports presses of its shortcuts. Main thread.
class PortalGlobalShortcuts final : public GlobalShortcuts {
    Q_OBJECT
public:
    static inline const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
    static inline const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
    static inline const QString interface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

    // Whether the desktop's portal on `bus` offers global shortcuts (asks it, starting it if needed),
    // from a backend of the running desktop (`desktops`, as XDG_CURRENT_DESKTOP lists them).
    static bool isOffered(const QDBusConnection& bus, const QStringList& desktops = currentDesktops());
    static QStringList currentDesktops();

    explicit PortalGlobalShortcuts(const QDBusConnection& bus, QObject* parent = nullptr);
    ~PortalGlobalShortcuts() override;

    // True for every binding the portal can describe; the desktop binds it once Trov's current set
    // has been handed over, a moment later.
    bool registerShortcut(quint32 id, HotKeyBinding binding) override;
    void unregisterShortcut(quint32 id) override;
    bool isPressHandlerInstalled() const override { return !m_wanted.isEmpty(); }

    // The trigger as the portal describes it ("CTRL+SHIFT+v", "LOGO+v"); empty when the key has no name.
    static QString preferredTrigger(HotKeyBinding binding);
    // What the desktop reported after the last hand-over: shortcut id → its trigger, as the desktop
    // describes it (empty when it left the shortcut without keys).
    const QMap<QString, QString>& boundTriggers() const { return m_boundTriggers; }

Q_SIGNALS:
    // The desktop answered a hand-over of the shortcuts (or refused it).
    void bindingsSettled();

private Q_SLOTS:
    // (session, shortcut id, timestamp, options)
    void activated(const QDBusMessage& message);
    void sessionClosed();

private:
    // Hands the wanted set over once the changes of this turn of the event loop are in.
    void scheduleBind();
    QCoro::Task<> bindWanted();
    QCoro::Task<bool> openSession();
    void closeSession();

    QDBusConnection m_bus;
    QDBusServiceWatcher* m_watcher = nullptr;
    QHash<quint32, HotKeyBinding> m_wanted;
    QString m_sessionPath;
    QMap<QString, QString> m_boundTriggers;
    quint64 m_tokens = 0;
    bool m_bindScheduled = false;
    bool m_binding = false;
    bool m_bindAgain = false;
};
