/*
 * Hands the wanted key bindings to the desktop portal over D-Bus and turns the presses it reports
 * back into shortcut ids. Registering or unregistering changes the wanted set and schedules a
 * hand-over; bindWanted() then closes the old session, opens a new one through openSession() and
 * sends it the set. Each portal call goes through ask(), which pairs the method call with a
 * PortalRequest waiting for the answering signal. These steps are coroutines on the event loop, so
 * the object can change or be destroyed at each wait, and the flags and the QPointer checks exist
 * for that.
 */
#include "PortalGlobalShortcuts.h"

#include "app/CommandLine.h"
#include "diag/LogCategories.h"
#include "platform/x11/MacKeyCodes.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTimer>

#include <QCoroDBus>
#include <QCoroSignal>

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace {

const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

// One shortcut as the portal's a(sa{sv}) carries it.
struct PortalShortcut {
    QString id;
    // Carries description and preferred_trigger on the way out; trigger_description is read from
    // it on the way back.
    QVariantMap properties;
};

} // namespace

Q_DECLARE_METATYPE(PortalShortcut)

namespace {

// Writes the fields in the order of the signature (sa{sv}); the reading operator below has to take
// them in the same order.
QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

void registerTypes()
{
    // The initialiser of a function-local static runs once, so further calls cost nothing. The
    // list is registered as well as the struct, because the shortcuts travel as an array.
    static const bool registered = [] {
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<QList<PortalShortcut>>();
        return true;
    }();
    Q_UNUSED(registered);
}

// The portal knows Trov's shortcuts by the names of their command-line options, and the desktop
// lists them with the options' descriptions.
std::optional<quint32> idOf(const QString& shortcutId)
{
    for (const HotKeyAction action : allHotKeyActions)
        if (shortcutId == CommandLine::optionName(action)) return carbonEventID(action);
    return std::nullopt;
}

QList<PortalShortcut> portalShortcuts(const QHash<quint32, HotKeyBinding>& wanted)
{
    QList<PortalShortcut> shortcuts;
    // Walks the fixed list of actions rather than the hash, whose order is arbitrary, so the
    // desktop gets the shortcuts in the same order each time.
    for (const HotKeyAction action : allHotKeyActions) {
        const auto binding = wanted.constFind(carbonEventID(action));
        if (binding == wanted.cend()) continue;
        shortcuts.append({CommandLine::optionName(action),
                          {{QStringLiteral("description"), CommandLine::optionDescription(action)},
                           {QStringLiteral("preferred_trigger"), PortalGlobalShortcuts::preferredTrigger(*binding)}}});
    }
    return shortcuts;
}

// The answer to one request: its Response signal, on the object the portal names after the
// caller's unique name and the request's token.
class PortalRequest final : public QObject {
    Q_OBJECT
public:
    PortalRequest(QDBusConnection bus, const QString& token)
        : m_bus(std::move(bus))
    {
        // The unique name ":1.42" loses its colon and has its dot replaced, giving "1_42"; with
        // the token trov_bind_2 the path ends in request/1_42/trov_bind_2. Knowing it beforehand
        // lets the request listen before the call is sent, so an early answer finds a receiver.
        QString sender = m_bus.baseService().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        listen(QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token));
    }
    ~PortalRequest() override { stopListening(); }

    // An older portal may choose another object than the one its token names.
    void follow(const QString& handle)
    {
        // An empty handle or the path already listened on leaves the subscription as it is.
        if (handle == m_path || handle.isEmpty()) return;
        stopListening();
        listen(handle);
    }
    uint code = 2;
    QVariantMap results;

Q_SIGNALS:
    void answered();

private Q_SLOTS:
    void respond(uint response, const QVariantMap& values)
    {
        // Both values are stored before the signal goes out, since the coroutine waiting for it
        // reads them when it resumes.
        code = response;
        results = values;
        Q_EMIT answered();
    }

private:
    void listen(const QString& path)
    {
        m_path = path;
        // The slot is looked up by its text signature, so the types named here must match those of
        // respond() and of the signal's arguments.
        m_bus.connect(PortalGlobalShortcuts::service, m_path, requestInterface, QStringLiteral("Response"), this,
                      SLOT(respond(uint, QVariantMap)));
    }
    void stopListening()
    {
        m_bus.disconnect(PortalGlobalShortcuts::service, m_path, requestInterface, QStringLiteral("Response"), this,
                         SLOT(respond(uint, QVariantMap)));
    }

    QDBusConnection m_bus;
    QString m_path;
};

// Calls `method` with `arguments` followed by `options` (given a handle token) and waits for the
// request's answer; its results when the portal granted it.
QCoro::Task<std::optional<QVariantMap>> ask(QDBusConnection bus, QString method, QVariantList arguments,
                                            QVariantMap options, QString token, std::chrono::milliseconds timeout)
{
    // Created before the call is sent so that it already listens. It lives in the coroutine's
    // frame and unsubscribes on whichever return is taken. The parameters are taken by value for
    // the same reason: they must last across the waits.
    PortalRequest request(bus, token);
    options.insert(QStringLiteral("handle_token"), token);
    QDBusMessage call = QDBusMessage::createMethodCall(PortalGlobalShortcuts::service, PortalGlobalShortcuts::path,
                                                       PortalGlobalShortcuts::interface, method);
    call.setArguments(arguments << options);
    const QDBusMessage reply = co_await bus.asyncCall(call);
    // The reply only confirms that the portal took the request and names its handle; the outcome
    // comes later, in the Response signal.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        qCWarning(lcShortcuts) << "Global shortcuts portal:" << method << "failed:" << reply.errorMessage();
        co_return std::nullopt;
    }
    request.follow(reply.arguments().constFirst().value<QDBusObjectPath>().path());
    if (!co_await qCoro(&request, &PortalRequest::answered, timeout)) {
        qCWarning(lcShortcuts) << "Global shortcuts portal:" << method << "got no answer";
        co_return std::nullopt;
    }
    // Zero is the portal's code for success; any other code means that the user or the desktop did
    // not grant the request.
    if (request.code != 0) {
        qCInfo(lcShortcuts) << "Global shortcuts portal:" << method << "declined, response" << request.code;
        co_return std::nullopt;
    }
    co_return request.results;
}

} // namespace

QStringList PortalGlobalShortcuts::currentDesktops()
{
    // "ubuntu:GNOME" gives two names and "KDE" gives one. An unset variable gives an empty list,
    // for which isOffered() answers false.
    return qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'), Qt::SkipEmptyParts);
}

namespace {

// Whether a portal backend meant for one of `desktops` implements global shortcuts, by the backends'
// definition files. The portal before 1.18 hands an interface the desktop's own backend lacks to any
// other installed one (KDE's on sway, say), whose shortcuts then never fire there.
bool desktopBackendImplements(const QStringList& desktops)
{
    // The variable replaces the system folder, it does not add to it.
    const QString folder = qEnvironmentVariableIsSet("XDG_DESKTOP_PORTAL_DIR")
        ? qEnvironmentVariable("XDG_DESKTOP_PORTAL_DIR")
        : QStringLiteral("/usr/share/xdg-desktop-portal/portals");
    const QDir portals(folder);
    for (const QString& name : portals.entryList({QStringLiteral("*.portal")}, QDir::Files)) {
        QFile definition(portals.filePath(name));
        if (!definition.open(QIODevice::ReadOnly | QIODevice::Text)) continue;
        // Keys of a desktop-entry-style file, with lists separated by semicolons.
        QStringList useIn, interfaces;
        while (!definition.atEnd()) {
            const QString line = QString::fromUtf8(definition.readLine()).trimmed();
            // The 6 and 11 cut off below are the lengths of "UseIn=" and "Interfaces=".
            // "UseIn=gnome;" yields the single entry gnome, as the empty part after the semicolon
            // is skipped.
            if (line.startsWith(QLatin1String("UseIn=")))
                useIn = line.mid(6).split(QLatin1Char(';'), Qt::SkipEmptyParts);
            else if (line.startsWith(QLatin1String("Interfaces=")))
                interfaces = line.mid(11).split(QLatin1Char(';'), Qt::SkipEmptyParts);
        }
        // Compared without regard to case, so a file's gnome matches GNOME in the environment. A
        // definition with no UseIn line matches no desktop. The interface must be listed in the
        // same file, not merely by some other backend.
        const bool forThisDesktop = std::any_of(desktops.cbegin(), desktops.cend(), [&useIn](const QString& desktop) {
            return useIn.contains(desktop, Qt::CaseInsensitive);
        });
        if (forThisDesktop && interfaces.contains(QStringLiteral("org.freedesktop.impl.portal.GlobalShortcuts")))
            return true;
    }
    return false;
}

} // namespace

bool PortalGlobalShortcuts::isOffered(const QDBusConnection& bus, const QStringList& desktops)
{
    // The cheap checks come first: without a suitable backend the portal is neither called nor
    // started.
    if (!bus.isConnected() || !desktopBackendImplements(desktops)) return false;
    // Reading the version property is enough to find out: a portal without the interface answers
    // with an error. The number itself is not used. The call blocks the caller for at most five
    // seconds.
    QDBusMessage get = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << interface << QStringLiteral("version");
    // A portal that is installed but not running yet is started by this call.
    const QDBusMessage reply = bus.call(get, QDBus::Block, 5000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

PortalGlobalShortcuts::PortalGlobalShortcuts(const QDBusConnection& bus, QObject* parent)
    : GlobalShortcuts(parent)
    , m_bus(bus)
{
    // Has to precede the first hand-over, which marshals these types.
    registerTypes();
    // Subscribed once for the object's lifetime, not per session; activated() sorts out which
    // session a press belongs to.
    m_bus.connect(service, path, interface, QStringLiteral("Activated"), this, SLOT(activated(QDBusMessage)));
    // A portal that restarts has forgotten the session: hand the shortcuts over again.
    m_watcher = new QDBusServiceWatcher(service, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) {
                // The session ended with its old owner, so the path is dropped without a Close
                // call, and the closeSession() of the next hand-over finds nothing to do. An empty
                // new owner means the portal has left the bus; binding then waits until one
                // appears.
                m_sessionPath.clear();
                if (!newOwner.isEmpty()) scheduleBind();
            });
}

PortalGlobalShortcuts::~PortalGlobalShortcuts() { closeSession(); }

QString PortalGlobalShortcuts::preferredTrigger(HotKeyBinding binding)
{
    const auto keySym = MacKeyCodes::keySym(binding.keyCode);
    if (!keySym) return {};
    char name[64];
    // A result of zero or less means the key symbol has no usable name; the empty trigger then
    // makes registerShortcut() refuse the binding.
    if (xkb_keysym_get_name(*keySym, name, sizeof name) <= 0) return {};
    QStringList parts;
    // The modifiers come in this fixed order whatever the binding: Command and Shift with the key
    // v give "SHIFT+LOGO+v".
    if (binding.modifiers & carbonControlModifier) parts << QStringLiteral("CTRL");
    if (binding.modifiers & carbonOptionModifier) parts << QStringLiteral("ALT");
    if (binding.modifiers & carbonShiftModifier) parts << QStringLiteral("SHIFT");
    if (binding.modifiers & carbonCommandModifier) parts << QStringLiteral("LOGO");
    parts << QString::fromLatin1(name);
    return parts.join(QLatin1Char('+'));
}

bool PortalGlobalShortcuts::registerShortcut(quint32 id, HotKeyBinding binding)
{
    if (!hotKeyActionFromCarbonEventID(id) || preferredTrigger(binding).isEmpty()) return false;
    // value() returns a default binding for an unknown id, which could equal the one given, so
    // contains() is needed too. Registering an unchanged binding again thus costs no new session,
    // which might ask the user once more.
    if (m_wanted.value(id) == binding && m_wanted.contains(id)) return true;
    m_wanted.insert(id, binding);
    scheduleBind();
    return true;
}

void PortalGlobalShortcuts::unregisterShortcut(quint32 id)
{
    if (m_wanted.remove(id)) scheduleBind();
}

void PortalGlobalShortcuts::scheduleBind()
{
    // Several changes in one turn of the event loop share one hand-over: replacing a binding by
    // unregistering and registering it opens one new session, not two.
    if (m_bindScheduled) return;
    m_bindScheduled = true;
    // With this object as the timer's context, the call is dropped if the object is destroyed
    // first.
    QTimer::singleShot(0, this, [this] {
        m_bindScheduled = false;
        bindWanted();
    });
}

QCoro::Task<> PortalGlobalShortcuts::bindWanted()
{
    // Only one hand-over runs at a time. A call made meanwhile leaves a note and returns, and the
    // running loop goes round again with the newer set.
    if (m_binding) {
        m_bindAgain = true;
        co_return;
    }
    m_binding = true;
    // The coroutine may resume after the object is gone, so self is checked after each wait before
    // a member is touched.
    QPointer<PortalGlobalShortcuts> self(this);
    do {
        m_bindAgain = false;
        // A session's shortcuts are bound once; a changed set goes to a new session.
        closeSession();
        m_boundTriggers.clear();
        // With nothing wanted no session is opened; closing the old one was all there was to do.
        if (m_wanted.isEmpty() || !co_await openSession()) {
            if (!self) co_return;
            if (!m_bindAgain) Q_EMIT bindingsSettled();
            // In a do-while loop this goes to the condition, so the loop ends unless another
            // change came in meanwhile.
            continue;
        }
        if (!self) co_return;
        QVariantList arguments;
        arguments << QVariant::fromValue(QDBusObjectPath(m_sessionPath))
                  << QVariant::fromValue(portalShortcuts(m_wanted)) << QString();
        // The counter keeps tokens apart within the process. In the first hand-over openSession()
        // takes 1 for trov_1 and trov_session_1, and this one becomes trov_bind_2.
        const QString token = QStringLiteral("trov_bind_%1").arg(++m_tokens);
        // The desktop may ask the user first.
        const auto results = co_await ask(m_bus, QStringLiteral("BindShortcuts"), arguments, QVariantMap(), token,
                                          std::chrono::minutes(5));
        if (!self) co_return;
        // The answer belongs to a set that has changed since, so it is neither recorded nor
        // announced; the next round closes this session and starts afresh.
        if (m_bindAgain) continue;
        // After a refusal or a timeout the triggers stay empty, as cleared above, and the signal
        // below is still sent so that listeners stop waiting.
        if (results) {
            const auto bound =
                qdbus_cast<QList<PortalShortcut>>(results->value(QStringLiteral("shortcuts")).value<QDBusArgument>());
            for (const PortalShortcut& shortcut : bound)
                m_boundTriggers.insert(shortcut.id,
                                       shortcut.properties.value(QStringLiteral("trigger_description")).toString());
            qCInfo(lcShortcuts) << "Global shortcuts portal bound" << m_boundTriggers;
        }
        Q_EMIT bindingsSettled();
    } while (m_bindAgain);
    m_binding = false;
}

QCoro::Task<bool> PortalGlobalShortcuts::openSession()
{
    QPointer<PortalGlobalShortcuts> self(this);
    QVariantMap options;
    options.insert(QStringLiteral("session_handle_token"), QStringLiteral("trov_%1").arg(++m_tokens));
    // KDE Plasma 5.27 takes the shortcuts it binds from here, and ignores those of BindShortcuts.
    options.insert(QStringLiteral("shortcuts"), QVariant::fromValue(portalShortcuts(m_wanted)));
    const QString token = QStringLiteral("trov_session_%1").arg(m_tokens);
    const auto results =
        co_await ask(m_bus, QStringLiteral("CreateSession"), QVariantList(), options, token, std::chrono::seconds(30));
    // self is tested first, because the members below are out of reach once the object is
    // destroyed.
    if (!self || !results) co_return false;
    // The portal sends the handle as a string; some versions as an object path.
    const QVariant handle = results->value(QStringLiteral("session_handle"));
    m_sessionPath = handle.canConvert<QDBusObjectPath>() ? handle.value<QDBusObjectPath>().path() : handle.toString();
    if (m_sessionPath.isEmpty()) co_return false;
    // closeSession() undoes this subscription and needs the same path for it, so it must run
    // before the path is replaced.
    m_bus.connect(service, m_sessionPath, sessionInterface, QStringLiteral("Closed"), this, SLOT(sessionClosed()));
    co_return true;
}

void PortalGlobalShortcuts::closeSession()
{
    if (m_sessionPath.isEmpty()) return;
    // Unsubscribed first, so that closing the session from this side does not come back as a call
    // to sessionClosed(). The Close call is sent without waiting for a reply, which also lets the
    // destructor use it.
    m_bus.disconnect(service, m_sessionPath, sessionInterface, QStringLiteral("Closed"), this, SLOT(sessionClosed()));
    m_bus.asyncCall(QDBusMessage::createMethodCall(service, m_sessionPath, sessionInterface, QStringLiteral("Close")));
    m_sessionPath.clear();
}

void PortalGlobalShortcuts::sessionClosed()
{
    // The desktop ended the session (the user revoked it): nothing is bound any more.
    m_sessionPath.clear();
    // The wanted set is kept but not handed over at once: that happens at the next change of a
    // binding or when the portal restarts.
    m_boundTriggers.clear();
}

void PortalGlobalShortcuts::activated(const QDBusMessage& message)
{
    const QVariantList arguments = message.arguments();
    // Drops messages that are too short and presses of any session but the current one.
    if (arguments.size() < 2 || arguments.at(0).value<QDBusObjectPath>().path() != m_sessionPath) return;
    const auto id = idOf(arguments.at(1).toString());
    // A shortcut that was just unregistered can still be reported by the old session until the
    // next hand-over closes it, so the wanted set has the last word.
    if (id && m_wanted.contains(*id)) Q_EMIT pressed(*id);
}

#include "PortalGlobalShortcuts.moc"
