/*
 * Talks over D-Bus to Trov's GNOME Shell extension, which reads and sets the clipboard, pastes and
 * holds global shortcuts. connectTo() claims Trov's bus name, subscribes to the extension's
 * signals and fetches the first state; after that the signals keep the offered types and the
 * focused application current. m_present tells whether the extension answers, and m_generation
 * rises with each clipboard change, and when the extension goes or returns, so that read() can
 * notice a change while it waits. GnomeShortcuts keeps its own list of bindings and binds them
 * again when the extension returns.
 */
#include "GnomeShell.h"

#include "platform/x11/MacKeyCodes.h"

#include <QCoroSignal>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>

#include <xkbcommon/xkbcommon.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// How long the extension may take to answer a question about the current state.
constexpr int stateTimeoutMs = 2000;

// One format of Trov's content as SetClipboard takes it: (say).
struct OfferedFormat {
    QString mimeType;
    QByteArray bytes;
};

QDBusArgument& operator<<(QDBusArgument& argument, const OfferedFormat& format)
{
    argument.beginStructure();
    argument << format.mimeType << format.bytes;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, OfferedFormat& format)
{
    argument.beginStructure();
    argument >> format.mimeType >> format.bytes;
    argument.endStructure();
    return argument;
}

QList<QByteArray> mimeTypeList(const QStringList& mimeTypes)
{
    QList<QByteArray> types;
    for (const QString& type : mimeTypes) types.append(type.toUtf8());
    return types;
}

} // namespace

Q_DECLARE_METATYPE(OfferedFormat)

bool GnomeShell::isPresent(const QDBusConnection& bus)
{
    return bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(GnomeShellNames::service);
}

std::unique_ptr<GnomeShell> GnomeShell::connectTo(const QDBusConnection& bus)
{
    if (!isPresent(bus)) return nullptr;
    // The extension answers the owner of this name only; another program holding it gets nothing.
    QDBusConnection connection = bus;
    if (!connection.registerService(GnomeShellNames::trov)) return nullptr;
    std::unique_ptr<GnomeShell> shell(new GnomeShell(bus));
    // The constructor has already subscribed, so a change that comes while this state is fetched
    // still arrives as a signal afterwards.
    if (!shell->fetchState()) return nullptr;
    return shell;
}

GnomeShell::GnomeShell(const QDBusConnection& bus)
    : m_bus(bus)
{
    qDBusRegisterMetaType<OfferedFormat>();
    // Must come before the first offer(): Qt D-Bus can marshal only registered types, and
    // SetClipboard takes this list.
    qDBusRegisterMetaType<QList<OfferedFormat>>();
    using namespace GnomeShellNames;
    // clang-format off
    m_bus.connect(service, path, interface, QStringLiteral("ClipboardChanged"), this,
                  SLOT(clipboardChanged(QStringList,bool)));
    // clang-format on
    m_bus.connect(service, path, interface, QStringLiteral("FocusChanged"), this, SLOT(focusChanged(QString)));
    m_bus.connect(service, path, interface, QStringLiteral("ShortcutPressed"), this, SLOT(shortcutActivated(uint)));
    m_watcher = new QDBusServiceWatcher(
        service, m_bus, QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        if (!m_present) return;
        m_present = false;
        ++m_generation;
        m_offered.clear();
        m_focused.clear();
        Q_EMIT ended(QStringLiteral("the GNOME Shell extension went away"));
    });
    // Back after it was disabled and enabled again: whatever it holds now is a change.
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        // fetchState() sets m_present itself; when it fails the shell stays marked absent and
        // neither signal is sent.
        if (m_present || !fetchState()) return;
        ++m_generation;
        Q_EMIT selectionChanged(false);
        Q_EMIT returned();
    });
}

GnomeShell::~GnomeShell() = default;

QDBusMessage GnomeShell::call(const QString& method) const
{
    using namespace GnomeShellNames;
    return QDBusMessage::createMethodCall(service, path, interface, method);
}

// Blocks the calling thread for up to stateTimeoutMs. The members change only after the reply
// proved to have its two values, so a failure leaves the earlier state as it was.
bool GnomeShell::fetchState()
{
    const QDBusMessage reply = m_bus.call(call(QStringLiteral("GetState")), QDBus::Block, stateTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return false;
    m_offered = mimeTypeList(reply.arguments().at(0).toStringList());
    m_focused = reply.arguments().at(1).toString();
    m_present = true;
    return true;
}

void GnomeShell::clipboardChanged(const QStringList& mimeTypes, bool own)
{
    m_offered = mimeTypeList(mimeTypes);
    // Raised before the signal goes out, so a read() started by a receiver counts from the new
    // value.
    ++m_generation;
    Q_EMIT selectionChanged(own);
}

void GnomeShell::focusChanged(const QString& applicationId) { m_focused = applicationId; }

std::optional<QString> GnomeShell::focusedApplication() const
{
    // Empty after the extension went away as well, so no stale application is named.
    if (m_focused.isEmpty()) return std::nullopt;
    return m_focused;
}

// Reads the planned types one after another, each through its own pipe that the extension writes
// into. When the read ends early through fail(), the formats already taken are discarded, so a
// caller does not get half of one content.
QCoro::Task<ClipboardTransfer::Result> GnomeShell::read(ClipboardPurpose purpose, QStringList imageTypes)
{
    using ClipboardTransfer::PipeReader;
    ClipboardTransfer::Result result;
    if (!m_present) {
        result.outcome = ClipboardContent::Outcome::failed;
        result.failure = QStringLiteral("the GNOME Shell extension cannot be reached");
        co_return result;
    }
    const ClipboardTransfer::Plan plan = ClipboardTransfer::Plan::make(m_offered, purpose, imageTypes);
    result.owned = !m_offered.isEmpty();
    result.markers = plan.markers;
    const quint64 generation = m_generation;
    // One deadline covers all steps: what the first one uses up is missing for the later ones.
    const QDeadlineTimer deadline(ClipboardTransfer::readTimeout);
    QPointer<GnomeShell> self(this);
    const auto fail = [&result](ClipboardContent::Outcome outcome, const QString& failure) {
        result = {};
        result.outcome = outcome;
        result.failure = failure;
        return result;
    };
    for (const ClipboardTransfer::Step& step : plan.steps) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0)
            co_return fail(ClipboardContent::Outcome::failed, QStringLiteral("no pipe for the clipboard's data"));
        {
            // The shell writes at most one byte beyond the limit, which tells a larger content apart.
            QDBusMessage message = call(QStringLiteral("ReadType"));
            // The descriptor class duplicates fds[1], so the original must be closed below as
            // well; while either stays open here, the pipe never reports its end.
            message << QString::fromUtf8(step.mimeType) << quint64(step.limit + 1)
                    << QVariant::fromValue(QDBusUnixFileDescriptor(fds[1]));
            // Sent without waiting for the answer: the pipe's end tells all, and no copy of the
            // write end may stay here (the message holds one until it goes).
            m_bus.send(message);
        }
        ::close(fds[1]);
        PipeReader reader(fds[0], step.limit);
        const std::optional<PipeReader::Ending> ending =
            co_await qCoro(&reader, &PipeReader::ended, std::chrono::milliseconds(deadline.remainingTime()));
        // The object may be destroyed during the wait. This check must come before m_generation is
        // touched, and fail() uses only the coroutine's own result, so it still works then.
        if (!self) co_return fail(ClipboardContent::Outcome::failed, QStringLiteral("Trov is quitting"));
        // Checked before the timeout, so a clipboard that changed during a slow transfer is
        // reported as superseded and not as failed.
        if (m_generation != generation) co_return fail(ClipboardContent::Outcome::superseded, {});
        if (!ending)
            co_return fail(ClipboardContent::Outcome::failed,
                           QStringLiteral("the clipboard's owner took too long to send its data"));
        switch (ClipboardTransfer::take(result, step, *ending, std::exchange(reader.bytes, {}))) {
        case ClipboardTransfer::StepOutcome::timedOut:
            co_return fail(ClipboardContent::Outcome::failed,
                           QStringLiteral("the clipboard's owner did not answer in time"));
        case ClipboardTransfer::StepOutcome::done: co_return result;
        case ClipboardTransfer::StepOutcome::next: break;
        }
    }
    co_return result;
}

void GnomeShell::offer(std::shared_ptr<const ClipboardTransfer::Offer> content)
{
    QList<OfferedFormat> formats;
    // Null content still sends a message, with an empty list.
    if (content)
        for (const auto& [type, bytes] : *content) formats.append({QString::fromUtf8(type), bytes});
    QDBusMessage message = call(QStringLiteral("SetClipboard"));
    message << QVariant::fromValue(formats);
    m_bus.send(message);
}

void GnomeShell::paste()
{
    // Messages keep their order: the keys find what was just put on the clipboard there.
    offerPending();
    m_bus.send(call(QStringLiteral("Paste")));
}

bool GnomeShell::bindShortcut(quint32 id, const QString& accelerator)
{
    QDBusMessage message = call(QStringLiteral("BindShortcut"));
    message << id << accelerator;
    const QDBusMessage reply = m_bus.call(message, QDBus::Block, stateTimeoutMs);
    // value(0) of an empty reply is an invalid QVariant, which reads as false, so a refusal, an
    // error and a timeout look alike to the caller.
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool();
}

void GnomeShell::unbindShortcut(quint32 id)
{
    QDBusMessage message = call(QStringLiteral("UnbindShortcut"));
    message << id;
    m_bus.send(message);
}

GnomeShortcuts::GnomeShortcuts(GnomeShell& shell, QObject* parent)
    : GlobalShortcuts(parent)
    , m_shell(shell)
{
    connect(&m_shell, &GnomeShell::shortcutPressed, this, [this](quint32 id) {
        if (m_bound.contains(id)) Q_EMIT pressed(id);
    });
    // The extension let them go when it went away (disabled, or the shell restarted).
    connect(&m_shell, &GnomeShell::returned, this, [this] {
        // m_bound is kept through the extension's absence for this. A combination refused now
        // stays in the list and is tried again at the next return.
        for (auto it = m_bound.cbegin(); it != m_bound.cend(); ++it) m_shell.bindShortcut(it.key(), it.value());
    });
}

// Builds the text form that the extension binds: Control and Shift with a key symbol named v give
// "<Control><Shift>v". Empty means that the key has no symbol or name, which registerShortcut()
// takes as a failure.
QString GnomeShortcuts::accelerator(HotKeyBinding binding)
{
    const auto keySym = MacKeyCodes::keySym(binding.keyCode);
    if (!keySym) return {};
    char name[64];
    if (xkb_keysym_get_name(*keySym, name, sizeof name) <= 0) return {};
    QString text;
    if (binding.modifiers & carbonControlModifier) text += QStringLiteral("<Control>");
    if (binding.modifiers & carbonOptionModifier) text += QStringLiteral("<Alt>");
    if (binding.modifiers & carbonShiftModifier) text += QStringLiteral("<Shift>");
    if (binding.modifiers & carbonCommandModifier) text += QStringLiteral("<Super>");
    return text + QString::fromLatin1(name);
}

bool GnomeShortcuts::registerShortcut(quint32 id, HotKeyBinding binding)
{
    // The id's earlier binding goes first, even if the new one then fails; an id enters m_bound
    // only once the extension has accepted it.
    unregisterShortcut(id);
    const QString combination = accelerator(binding);
    if (combination.isEmpty() || !m_shell.bindShortcut(id, combination)) return false;
    m_bound.insert(id, combination);
    return true;
}

void GnomeShortcuts::unregisterShortcut(quint32 id)
{
    // An unknown id sends nothing, which lets registerShortcut() call this without asking.
    if (m_bound.remove(id)) m_shell.unbindShortcut(id);
}

QString GnomeKeyInjector::untrustedMessage() const
{
    return QStringLiteral("Trov's GNOME Shell extension is off: item copied, press Ctrl+V");
}
