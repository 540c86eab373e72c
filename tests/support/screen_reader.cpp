// Reads and presses the windows of the applications in a D-Bus session the way a screen reader
// does: over AT-SPI, on the accessibility bus of that session. Usage:
//   screen_reader enable            turns assistive technology on for the session (a screen
//                                   reader does this when it starts); applications started
//                                   afterwards publish their windows
//   screen_reader tree              every showing object, one JSON object per line, windows first
//   screen_reader press ROLE NAME   runs the first action of the first showing object with that
//                                   role and name (a button's press, a check box's toggle)
//   screen_reader focus ROLE NAME   gives that object the keyboard focus
// Exit status: 0 done, 1 not found or refused, 2 wrong usage or no accessibility bus.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>

#include <cstdio>
#include <functional>

namespace {

// Address of one accessible object. The path is unique only within its service, so both parts
// travel together in each call.
struct ObjectRef {
    QString service;
    QDBusObjectPath path;
};

// Writes the D-Bus structure (so): a string, then an object path. The order of the fields is the
// wire format and has to match the reading operator below.
QDBusArgument& operator<<(QDBusArgument& argument, const ObjectRef& ref)
{
    argument.beginStructure();
    argument << ref.service << ref.path;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ObjectRef& ref)
{
    argument.beginStructure();
    argument >> ref.service >> ref.path;
    argument.endStructure();
    return argument;
}

} // namespace

// The macro specialises a Qt template and has to stand at global scope, which is why the unnamed
// namespace closes before it and opens again after it.
Q_DECLARE_METATYPE(ObjectRef)

namespace {

// Also serves as the interface name when GetAddress is called.
const QString busService = QStringLiteral("org.a11y.Bus");
const QString busPath = QStringLiteral("/org/a11y/bus");
const QString accessible = QStringLiteral("org.a11y.atspi.Accessible");
// Limit for one call, not for a run: a walk makes several blocking calls per object, so a hung
// application can cost this much many times over.
constexpr int callTimeoutMs = 5000;

// Bit positions of the AT-SPI state set that the tests read.
const QList<std::pair<int, const char*>> stateNames{
    {4, "checked"},   {5, "collapsed"}, {8, "enabled"},   {9, "expandable"}, {10, "expanded"}, {11, "focusable"},
    {12, "focused"},  {16, "modal"},    {23, "selected"}, {25, "showing"},   {30, "visible"},
};
// Has to equal the bit of "showing" in stateNames, because walk() prunes by this one and
// describe() prints by the other.
constexpr int showingBit = 25;

// An object together with its distance from the application that owns it: applications have depth
// 0, their direct children 1.
struct Node {
    ObjectRef ref;
    int depth = 0;
};

// Blocking access to the accessibility bus. A failed read comes back as an empty value rather than
// an error, so one application that does not answer leaves a gap in a walk instead of ending it.
class Reader {
public:
    explicit Reader(QDBusConnection bus)
        : m_bus(std::move(bus))
    {
    }

    // An error or a timeout comes back as a message of another type than ReplyMessage, so callers
    // check the type before they touch the arguments.
    QDBusMessage call(const ObjectRef& ref, const QString& interface, const QString& method,
                      const QVariantList& arguments = {}) const
    {
        QDBusMessage message = QDBusMessage::createMethodCall(ref.service, ref.path.path(), interface, method);
        message.setArguments(arguments);
        return m_bus.call(message, QDBus::Block, callTimeoutMs);
    }

    // Reads from the Accessible interface only. Get wraps its result in a D-Bus variant, so the
    // value is unwrapped twice: from the argument to QDBusVariant, then to the value inside.
    QVariant property(const ObjectRef& ref, const QString& name) const
    {
        const QDBusMessage reply =
            call(ref, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"), {accessible, name});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        return reply.arguments().first().value<QDBusVariant>().variant();
    }

    // The array of structures is decoded through the operator>> above. A failed call looks the
    // same as an object without children.
    QList<ObjectRef> children(const ObjectRef& ref) const
    {
        const QDBusMessage reply = call(ref, accessible, QStringLiteral("GetChildren"));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        return qdbus_cast<QList<ObjectRef>>(reply.arguments().first());
    }

    QList<uint> stateWords(const ObjectRef& ref) const
    {
        const QDBusMessage reply = call(ref, accessible, QStringLiteral("GetState"));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        return qdbus_cast<QList<uint>>(reply.arguments().first());
    }

    // The state set is split into 32-bit words, lowest bits first: bit 25 is bit 25 of word 0, and
    // bit 37 would be bit 5 of word 1. The size check makes a bit beyond the words read as unset,
    // so an empty list from a failed GetState has no states.
    static bool hasState(const QList<uint>& words, int bit)
    {
        return bit / 32 < words.size() && (words.at(bit / 32) >> (bit % 32)) & 1U;
    }

    QString string(const ObjectRef& ref, const QString& interface, const QString& method,
                   const QVariantList& arguments = {}) const
    {
        const QDBusMessage reply = call(ref, interface, method, arguments);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        return reply.arguments().first().toString();
    }

    QStringList interfaces(const ObjectRef& ref) const
    {
        const QDBusMessage reply = call(ref, accessible, QStringLiteral("GetInterfaces"));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        return reply.arguments().first().toStringList();
    }

    // Showing objects only; the children of a hidden object are not visited.
    void walk(const std::function<bool(const Node&, const QList<uint>&)>& visit) const
    {
        // The children of the registry's root are the applications on the bus. A false from the
        // inner walk means the visitor wants to stop, so the remaining applications are skipped
        // too.
        const ObjectRef registry{QStringLiteral("org.a11y.atspi.Registry"),
                                 QDBusObjectPath(QStringLiteral("/org/a11y/atspi/accessible/root"))};
        for (const ObjectRef& application : children(registry)) {
            if (!walk(Node{application, 0}, visit, true)) return;
        }
    }

    // Takes the states that walk() has already fetched, to save a round trip; the rest still costs
    // at least four calls per object.
    QJsonObject describe(const Node& node, const QList<uint>& states) const
    {
        QJsonObject object{
            {QStringLiteral("depth"), node.depth},
            {QStringLiteral("role"), string(node.ref, accessible, QStringLiteral("GetRoleName"))},
            {QStringLiteral("name"), property(node.ref, QStringLiteral("Name")).toString()},
            {QStringLiteral("description"), property(node.ref, QStringLiteral("Description")).toString()}};
        QJsonArray stateList;
        for (const auto& [bit, name] : stateNames) {
            if (hasState(states, bit)) stateList.append(QString::fromLatin1(name));
        }
        object.insert(QStringLiteral("states"), stateList);
        // Text and extents are asked for only where the object offers the interface, so a missing
        // key in the output differs from an empty text.
        const QStringList offered = interfaces(node.ref);
        if (offered.contains(QStringLiteral("org.a11y.atspi.Text"))) {
            object.insert(QStringLiteral("text"),
                          string(node.ref, QStringLiteral("org.a11y.atspi.Text"), QStringLiteral("GetText"), {0, -1}));
        }
        if (offered.contains(QStringLiteral("org.a11y.atspi.Component"))) {
            // The argument is unsigned because QtDBus derives the D-Bus signature from the C++
            // type, and GetExtents takes a uint here; a plain 0 would be sent as a signed int.
            const QDBusMessage reply =
                call(node.ref, QStringLiteral("org.a11y.atspi.Component"), QStringLiteral("GetExtents"), {0U});
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                const QRect extents = qdbus_cast<QRect>(reply.arguments().first());
                object.insert(QStringLiteral("extents"),
                              QJsonArray{extents.x(), extents.y(), extents.width(), extents.height()});
            }
        }
        return object;
    }

private:
    // Depth first, parent before children. False means stop the whole walk and is passed up
    // through every level; a pruned subtree returns true, so its siblings are still visited.
    bool walk(const Node& node, const std::function<bool(const Node&, const QList<uint>&)>& visit,
              bool isApplication) const
    {
        // If GetState fails the list is empty, and anything but an application then counts as
        // hidden.
        const QList<uint> states = stateWords(node.ref);
        // An application object is never "showing"; its windows are.
        if (!isApplication && !hasState(states, showingBit)) return true;
        if (!visit(node, states)) return false;
        for (const ObjectRef& child : children(node.ref)) {
            if (!walk(Node{child, node.depth + 1}, visit, false)) return false;
        }
        return true;
    }

    QDBusConnection m_bus;
};

// The session bus only hands out the address; the accessible objects live on a separate bus, which
// needs its own connection. Empty when either step fails.
std::optional<QDBusConnection> accessibilityBus()
{
    QDBusMessage request =
        QDBusMessage::createMethodCall(busService, busPath, busService, QStringLiteral("GetAddress"));
    const QDBusMessage reply = QDBusConnection::sessionBus().call(request, QDBus::Block, callTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    QDBusConnection bus = QDBusConnection::connectToBus(reply.arguments().first().toString(), QStringLiteral("a11y"));
    if (!bus.isConnected()) return std::nullopt;
    return bus;
}

int enable()
{
    QDBusMessage set = QDBusMessage::createMethodCall(
        busService, busPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
    // Set expects a variant as its third argument, so the bool is wrapped in QDBusVariant; bare,
    // it would go out with the wrong signature.
    set.setArguments(
        {QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled"), QVariant::fromValue(QDBusVariant(true))});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(set, QDBus::Block, callTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        std::fprintf(stderr, "screen_reader: %s\n", qPrintable(reply.errorMessage()));
        return 2;
    }
    // Switching the flag is not enough for success: the accessibility bus must also be reachable.
    return accessibilityBus() ? 0 : 2;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // Registered before the first call, so that QtDBus knows the signatures of these types.
    qDBusRegisterMetaType<ObjectRef>();
    qDBusRegisterMetaType<QList<ObjectRef>>();
    qDBusRegisterMetaType<QList<uint>>();
    const QStringList arguments = app.arguments().mid(1);
    const QString command = arguments.value(0);
    // Handled before the lookup below, since the flag is set over the session bus.
    if (command == u"enable" && arguments.size() == 1) return enable();

    // The exact count also guarantees that arguments 1 and 2 exist when the search reads them.
    const bool acts = (command == u"press" || command == u"focus") && arguments.size() == 3;
    if (command != u"tree" && !acts) {
        std::fputs("usage: screen_reader enable | tree | press ROLE NAME | focus ROLE NAME\n", stderr);
        return 2;
    }
    const auto bus = accessibilityBus();
    if (!bus) {
        std::fputs("screen_reader: no accessibility bus in this session\n", stderr);
        return 2;
    }
    const Reader reader(*bus);
    if (command == u"tree") {
        reader.walk([&reader](const Node& node, const QList<uint>& states) {
            QByteArray line = QJsonDocument(reader.describe(node, states)).toJson(QJsonDocument::Compact);
            std::fputs(line.append('\n').constData(), stdout);
            return true;
        });
        return 0;
    }

    std::optional<ObjectRef> target;
    // Both comparisons are exact and case-sensitive, against the same role and name that the tree
    // command prints. The role is compared first, so the name is fetched only for objects whose
    // role matches.
    reader.walk([&](const Node& node, const QList<uint>&) {
        if (reader.string(node.ref, accessible, QStringLiteral("GetRoleName")) == arguments.at(1)
            && reader.property(node.ref, QStringLiteral("Name")).toString() == arguments.at(2))
            target = node.ref;
        // Ends the walk at the first match; among objects with equal role and name, the one
        // earliest in tree order wins.
        return !target;
    });
    if (!target) {
        std::fprintf(stderr, "screen_reader: no showing %s named \"%s\"\n", qPrintable(arguments.at(1)),
                     qPrintable(arguments.at(2)));
        return 1;
    }
    const QDBusMessage reply = command == u"press"
        ? reader.call(*target, QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("DoAction"), {0})
        : reader.call(*target, QStringLiteral("org.a11y.atspi.Component"), QStringLiteral("GrabFocus"));
    // Both methods answer with a boolean, so a reply alone is not success: an object that refuses
    // with false gives status 1, just as a failed call does.
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
            && reply.arguments().first().toBool()
        ? 0
        : 1;
}
