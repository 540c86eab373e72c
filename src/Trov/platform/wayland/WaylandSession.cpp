/*
 * Runs one Wayland connection on a worker thread and gives the main thread clipboard reads,
 * clipboard offers, the focused window's application id and a Ctrl+V chord. connectTo() binds the
 * globals on the calling thread, then moves the Worker to its own thread, where a socket notifier
 * drives dispatch(). Main-thread requests are posted to the Worker in order; answers come back
 * through a QPromise, signals or a string behind a mutex. A new foreign selection starts a Read at
 * once, which takes its formats one by one through pipes and is handed to the next matching
 * capture request.
 */
#include "WaylandSession.h"

#include "diag/LogCategories.h"

#include "ext-data-control-v1-client.h"
#include "virtual-keyboard-unstable-v1-client.h"
#include "wlr-data-control-unstable-v1-client.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client.h"

#include <QCoroFuture>
#include <QHash>
#include <QImageReader>
#include <QPointer>
#include <QPromise>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

using namespace std::chrono_literals;

namespace {

// How long a read whose every request went out before the clipboard changed may still take: the
// owner answers what it was asked while it still owned the clipboard.
constexpr auto replacedGrace = 500ms;
// How long a reader of Trov's own content may take to drain it.
constexpr auto serveTimeout = 10000ms;
// More formats than any real program offers; the rest of a longer list is not looked at.
constexpr qsizetype maximumMimeTypes = 4096;
// evdev key codes, as the virtual keyboard takes them.
constexpr uint32_t keyLeftCtrl = 29;
constexpr uint32_t keyV = 47;

const QByteArray extName = "ext_data_control_manager_v1";
const QByteArray wlrName = "zwlr_data_control_manager_v1";
const QByteArray toplevelName = "zwlr_foreign_toplevel_manager_v1";
const QByteArray keyboardName = "zwp_virtual_keyboard_manager_v1";
const QByteArray seatName = "wl_seat";

struct Global {
    uint32_t name = 0;
    uint32_t version = 0;
};
using Globals = QHash<QByteArray, Global>;

// The hash is keyed by interface, so where a compositor announces two seats the later one replaces
// the first and is the one used.
void collectGlobal(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version)
{
    static_cast<Globals*>(data)->insert(QByteArray(interface), Global{name, version});
}
// Does nothing, yet has to exist: libwayland aborts on an event whose listener entry is null. A
// protocol withdrawn later stays in the hash.
void forgetGlobal(void*, wl_registry*, uint32_t) { }
const wl_registry_listener registryListener = {collectGlobal, forgetGlobal};

// Prefers ext over wlr, as setUp() does, so the name reported is that of the protocol used. The
// wlr version is capped at 2, the highest setUp() binds: a compositor announcing 3 gives "v2", one
// announcing 1 gives "v1".
WaylandGlobals describe(const Globals& globals)
{
    WaylandGlobals described;
    if (globals.contains(extName))
        described.dataControl = QString::fromLatin1(extName);
    else if (globals.contains(wlrName))
        described.dataControl =
            QStringLiteral("%1 v%2").arg(QString::fromLatin1(wlrName)).arg(std::min(globals[wlrName].version, 2u));
    described.toplevels = globals.contains(toplevelName);
    described.virtualKeyboard = globals.contains(keyboardName);
    described.serverDecorations = globals.contains("zxdg_decoration_manager_v1");
    described.seat = globals.contains(seatName);
    return described;
}

// Time stamps for key events, from the monotonic clock: 5 s and 250000000 ns give 5250. The cast
// wraps after 2^32 ms, about 49.7 days.
uint32_t milliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint32_t(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

// What the worker hears from the data-control device, whichever protocol carries it.
class DataControlSink {
public:
    virtual ~DataControlSink() = default;
    virtual void dataOffer(wl_proxy* offer) = 0;
    virtual void offerType(wl_proxy* offer, const char* mimeType) = 0;
    virtual void selection(wl_proxy* offer) = 0;
    virtual void primarySelection(wl_proxy* offer) = 0;
    virtual void deviceFinished() = 0;
    // The receiver owns `fd` and has to close it, or the reader waits for an end that does not
    // come.
    virtual void send(wl_proxy* source, const char* mimeType, int fd) = 0;
    virtual void cancelled(wl_proxy* source) = 0;
};

// The requests of a data-control device, whichever protocol carries them.
class DataControl {
public:
    virtual ~DataControl() = default;
    virtual wl_proxy* createSource(const QList<QByteArray>& mimeTypes) = 0;
    virtual void setSelection(wl_proxy* source) = 0;
    virtual void destroySource(wl_proxy* source) = 0;
    virtual void receive(wl_proxy* offer, const char* mimeType, int fd) = 0;
    virtual void destroyOffer(wl_proxy* offer) = 0;
};

// The ext and wlr protocols are the same messages under two names.
#define TROV_DATA_CONTROL_PROTOCOL(Name, prefix)                                                                       \
    struct Name {                                                                                                      \
        using Manager = prefix##_manager_v1;                                                                           \
        using Device = prefix##_device_v1;                                                                             \
        using Source = prefix##_source_v1;                                                                             \
        using Offer = prefix##_offer_v1;                                                                               \
        using DeviceListener = prefix##_device_v1_listener;                                                            \
        using SourceListener = prefix##_source_v1_listener;                                                            \
        using OfferListener = prefix##_offer_v1_listener;                                                              \
        static const wl_interface* managerInterface() { return &prefix##_manager_v1_interface; }                       \
        static Device* device(Manager* m, wl_seat* s) { return prefix##_manager_v1_get_data_device(m, s); }            \
        static Source* source(Manager* m) { return prefix##_manager_v1_create_data_source(m); }                        \
        static void destroyManager(Manager* m) { prefix##_manager_v1_destroy(m); }                                     \
        static void setSelection(Device* d, Source* s) { prefix##_device_v1_set_selection(d, s); }                     \
        static void destroyDevice(Device* d) { prefix##_device_v1_destroy(d); }                                        \
        static void offer(Source* s, const char* t) { prefix##_source_v1_offer(s, t); }                                \
        static void destroySource(Source* s) { prefix##_source_v1_destroy(s); }                                        \
        static void receive(Offer* o, const char* t, int fd) { prefix##_offer_v1_receive(o, t, fd); }                  \
        static void destroyOffer(Offer* o) { prefix##_offer_v1_destroy(o); }                                           \
        static void listen(Device* d, const DeviceListener* l, void* data)                                             \
        {                                                                                                              \
            prefix##_device_v1_add_listener(d, l, data);                                                               \
        }                                                                                                              \
        static void listen(Source* s, const SourceListener* l, void* data)                                             \
        {                                                                                                              \
            prefix##_source_v1_add_listener(s, l, data);                                                               \
        }                                                                                                              \
        static void listen(Offer* o, const OfferListener* l, void* data)                                               \
        {                                                                                                              \
            prefix##_offer_v1_add_listener(o, l, data);                                                                \
        }                                                                                                              \
    };
// Each use makes a struct of types and static functions with the same names, so DataControlOf can
// be written once and take the protocol as its parameter.
TROV_DATA_CONTROL_PROTOCOL(ExtDataControl, ext_data_control)
TROV_DATA_CONTROL_PROTOCOL(WlrDataControl, zwlr_data_control)
#undef TROV_DATA_CONTROL_PROTOCOL

template <typename P>
class DataControlOf final : public DataControl {
public:
    // Binds the lower of the announced version and the one wanted; asking for more than was
    // announced is a protocol error that ends the connection. With wlr announced at 1 and 2
    // wanted, version 1 is bound, which does not report primary selections.
    DataControlOf(wl_registry* registry, Global global, uint32_t version, wl_seat* seat, DataControlSink& sink)
        : m_sink(sink)
    {
        m_manager = static_cast<typename P::Manager*>(
            wl_registry_bind(registry, global.name, P::managerInterface(), std::min(global.version, version)));
        m_device = P::device(m_manager, seat);
        P::listen(m_device, &deviceListener, this);
    }
    ~DataControlOf() override
    {
        // Device before manager, the reverse of how they were made. The Worker destroys its
        // sources and offers earlier, as it needs this object to do so.
        P::destroyDevice(m_device);
        P::destroyManager(m_manager);
    }

    wl_proxy* createSource(const QList<QByteArray>& mimeTypes) override
    {
        typename P::Source* source = P::source(m_manager);
        P::listen(source, &sourceListener, this);
        for (const QByteArray& type : mimeTypes) P::offer(source, type.constData());
        return reinterpret_cast<wl_proxy*>(source);
    }
    void setSelection(wl_proxy* source) override
    {
        P::setSelection(m_device, reinterpret_cast<typename P::Source*>(source));
    }
    void destroySource(wl_proxy* source) override { P::destroySource(reinterpret_cast<typename P::Source*>(source)); }
    void receive(wl_proxy* offer, const char* mimeType, int fd) override
    {
        P::receive(reinterpret_cast<typename P::Offer*>(offer), mimeType, fd);
    }
    void destroyOffer(wl_proxy* offer) override { P::destroyOffer(reinterpret_cast<typename P::Offer*>(offer)); }

private:
    static DataControlSink& sink(void* data) { return static_cast<DataControlOf*>(data)->m_sink; }
    static wl_proxy* proxy(void* object) { return static_cast<wl_proxy*>(object); }

    static inline const typename P::OfferListener offerListener = {
        [](void* data, typename P::Offer* offer, const char* type) { sink(data).offerType(proxy(offer), type); },
    };
    // The entries stand in the protocol's event order. `data` is the DataControlOf, passed on to
    // each offer so that its events reach the same sink.
    static inline const typename P::DeviceListener deviceListener = {
        [](void* data, typename P::Device*, typename P::Offer* offer) {
            // Added inside the event that introduces the offer: its types follow at once, and
            // libwayland drops events for an object without a listener.
            P::listen(offer, &offerListener, data);
            sink(data).dataOffer(proxy(offer));
        },
        [](void* data, typename P::Device*, typename P::Offer* offer) { sink(data).selection(proxy(offer)); },
        [](void* data, typename P::Device*) { sink(data).deviceFinished(); },
        [](void* data, typename P::Device*, typename P::Offer* offer) { sink(data).primarySelection(proxy(offer)); },
    };
    static inline const typename P::SourceListener sourceListener = {
        [](void* data, typename P::Source* source, const char* type, int32_t fd) {
            sink(data).send(proxy(source), type, fd);
        },
        [](void* data, typename P::Source* source) { sink(data).cancelled(proxy(source)); },
    };

    DataControlSink& m_sink;
    typename P::Manager* m_manager = nullptr;
    typename P::Device* m_device = nullptr;
};

// Trov's content written into one reader's pipe.
class PipeWriter : public QObject {
    Q_OBJECT
public:
    // Takes ownership of `fd`, which the destructor closes. The descriptor is made non-blocking,
    // so a slow reader holds up its own pipe and not the worker thread.
    PipeWriter(int fd, QByteArray bytes, QObject* parent)
        : QObject(parent)
        , m_fd(fd)
        , m_bytes(std::move(bytes))
        , m_notifier(fd, QSocketNotifier::Write)
    {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        connect(&m_notifier, &QSocketNotifier::activated, this, &PipeWriter::fill);
        // A timer of its own, gone with the writer: a single-shot one would still wake the thread.
        m_serve.setSingleShot(true);
        connect(&m_serve, &QTimer::timeout, this, &PipeWriter::done);
        m_serve.start(serveTimeout);
    }
    ~PipeWriter() override
    {
        // The notifier is a member and outlives this body, so it is switched off while the
        // descriptor is still valid.
        m_notifier.setEnabled(false);
        ::close(m_fd);
    }

private:
    // Runs inside a signal of the notifier or the timer, both members, so the deletion has to be
    // deferred. With the notifier off, fill() is not entered again meanwhile.
    void done()
    {
        m_notifier.setEnabled(false);
        m_serve.stop();
        deleteLater();
    }
    // Writes at most one piece each time the pipe has room, then returns to the event loop, so a
    // large image leaves time for other events. Empty content finishes on the first call, and
    // closing the pipe tells the reader that nothing more comes.
    void fill()
    {
        const qsizetype left = m_bytes.size() - m_written;
        if (left > 0) {
            const ssize_t put =
                ::write(m_fd, m_bytes.constData() + m_written, size_t(std::min(left, ClipboardTransfer::pieceSize)));
            if (put < 0 && (errno == EAGAIN || errno == EINTR)) return;
            if (put < 0) return done(); // the reader went away
            m_written += put;
        }
        if (m_written == m_bytes.size()) done();
    }

    int m_fd;
    const QByteArray m_bytes;
    qsizetype m_written = 0;
    QSocketNotifier m_notifier;
    QTimer m_serve;
};

} // namespace

// Lives on the worker thread once started; every Wayland object is used there only.
class WaylandSession::Worker final : public QObject, private DataControlSink {
    Q_OBJECT
public:
    explicit Worker(WaylandSession& session)
        : m_session(session)
        , m_display(session.m_display)
    {
    }

    // Runs on the thread that called connectTo(), before the worker thread exists, so it may
    // block. The first round trip collects the globals, the second the state of what was bound
    // from them. False when the connection fails in either.
    bool setUp()
    {
        m_registry = wl_display_get_registry(m_display);
        wl_registry_add_listener(m_registry, &registryListener, &m_globals);
        if (wl_display_roundtrip(m_display) < 0) return false;
        m_session.m_globals = describe(m_globals);
        if (const Global seat = m_globals.value(seatName); seat.name)
            m_seat = static_cast<wl_seat*>(wl_registry_bind(m_registry, seat.name, &wl_seat_interface, 1));
        // DataControlSink is a private base, so the conversion is allowed in here but not inside
        // make_unique().
        DataControlSink& sink = *this;
        if (m_seat && m_globals.contains(extName))
            m_dataControl =
                std::make_unique<DataControlOf<ExtDataControl>>(m_registry, m_globals[extName], 1, m_seat, sink);
        else if (m_seat && m_globals.contains(wlrName))
            m_dataControl =
                std::make_unique<DataControlOf<WlrDataControl>>(m_registry, m_globals[wlrName], 2, m_seat, sink);
        if (const Global toplevels = m_globals.value(toplevelName); toplevels.name) {
            m_toplevels = static_cast<zwlr_foreign_toplevel_manager_v1*>(
                wl_registry_bind(m_registry, toplevels.name, &zwlr_foreign_toplevel_manager_v1_interface,
                                 std::min(toplevels.version, 3u)));
            zwlr_foreign_toplevel_manager_v1_add_listener(m_toplevels, &toplevelManagerListener, this);
        }
        if (const Global keyboards = m_globals.value(keyboardName); keyboards.name && m_seat)
            m_keyboards = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(m_registry, keyboards.name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        // The current selection and windows arrive before the worker takes over; they are the
        // starting state, not changes.
        return wl_display_roundtrip(m_display) >= 0;
    }

    // On the worker thread.
    void start()
    {
        // A reader that goes away while Trov writes to it must not end the process.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        // Blocks the signal for this thread alone; write() then fails with EPIPE, and
        // PipeWriter::fill() gives up on that reader.
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        m_notifier = new QSocketNotifier(wl_display_get_fd(m_display), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &Worker::dispatch);
        // From here on selections are read and reported; those that setUp() received were just
        // recorded.
        m_announce = true;
        // Events libwayland already holds in its queue do not make the socket readable, so without
        // this call they would lie there until more bytes come.
        dispatch();
    }

    // On the worker thread, before it ends. Requests on a connection the compositor closed are
    // dropped by libwayland; the proxies are freed all the same.
    void tearDown()
    {
        finishReads(ClipboardContent::Outcome::failed, QStringLiteral("Trov is quitting"));
        // Readers, writers and the notifier belong to this thread and go with it.
        const QObjectList children = this->children();
        // A copy of the list, since each deleted child takes itself out of the original.
        qDeleteAll(children);
        m_notifier = nullptr;
        // Sources and offers go while m_dataControl still exists. Without data-control both hashes
        // are empty, so the pointer needs no test.
        for (auto it = m_sources.cbegin(); it != m_sources.cend(); ++it) m_dataControl->destroySource(it.key());
        for (auto it = m_offers.cbegin(); it != m_offers.cend(); ++it) m_dataControl->destroyOffer(it.key());
        for (auto it = m_handles.cbegin(); it != m_handles.cend(); ++it)
            zwlr_foreign_toplevel_handle_v1_destroy(it.key());
        m_sources.clear();
        m_offers.clear();
        m_handles.clear();
        m_dataControl.reset();
        if (m_keyboard) zwp_virtual_keyboard_v1_destroy(m_keyboard);
        if (m_keyboards) zwp_virtual_keyboard_manager_v1_destroy(m_keyboards);
        if (m_toplevels) zwlr_foreign_toplevel_manager_v1_destroy(m_toplevels);
        if (m_seat) wl_seat_destroy(m_seat);
        wl_registry_destroy(m_registry);
        wl_display_flush(m_display);
    }

    bool isGone() const { return m_gone; }
    // The content of the current selection for whoever waits on `promise`.
    void ask(std::shared_ptr<QPromise<ClipboardTransfer::Result>> promise, ClipboardPurpose purpose,
             const QStringList& imageTypes);
    void setSelection(std::shared_ptr<const ClipboardTransfer::Offer> content);
    void prepareKeyboard();
    void sendPaste();

private:
    class Read;
    // A window's properties come piece by piece, followed by a done event; a new activation waits
    // in pendingActivated until that event.
    struct Toplevel {
        QString appId;
        bool activated = false;
        bool pendingActivated = false;
    };

    // wl_display_prepare_read() refuses while events are queued, so those are dispatched first.
    // wl_display_read_events() takes what the socket holds without waiting for more, which lets
    // start() call this with nothing there. The last flush sends what the handlers asked for.
    void dispatch()
    {
        if (m_gone) return;
        while (wl_display_prepare_read(m_display) != 0) {
            if (wl_display_dispatch_pending(m_display) < 0) return gone();
        }
        wl_display_flush(m_display);
        if (wl_display_read_events(m_display) < 0 || wl_display_dispatch_pending(m_display) < 0) return gone();
        flush();
    }
    void flush()
    {
        // EAGAIN means the socket is full: the requests stay buffered in libwayland and go with a
        // later flush. Other errors mean the connection is lost.
        if (!m_gone && wl_display_flush(m_display) < 0 && errno != EAGAIN) gone();
    }
    void gone()
    {
        if (m_gone) return;
        m_gone = true;
        // A closed socket stays readable, so the notifier would fire without end.
        if (m_notifier) m_notifier->setEnabled(false);
        const int error = wl_display_get_error(m_display);
        const QString why = error == EPROTO
            ? QStringLiteral("the compositor ended the connection over a protocol error")
            : QStringLiteral("the compositor went away");
        finishReads(ClipboardContent::Outcome::failed, why);
        if (m_announce) Q_EMIT m_session.ended(why);
    }
    void finishReads(ClipboardContent::Outcome outcome, const QString& failure);
    Read* startRead(std::shared_ptr<QPromise<ClipboardTransfer::Result>> promise, ClipboardPurpose purpose,
                    const QStringList& imageTypes);
    // The main thread reads this string directly, through activeApplication(), which takes the
    // same lock.
    void setActive(std::optional<QString> application)
    {
        const QMutexLocker lock(&m_session.m_activeMutex);
        m_session.m_activeApplication = std::move(application);
    }

    // DataControlSink
    void dataOffer(wl_proxy* offer) override { m_offers.insert(offer, {}); }
    void offerType(wl_proxy* offer, const char* mimeType) override
    {
        auto it = m_offers.find(offer);
        // The 4097th type of an offer and what follows it are dropped, as are types for an offer
        // not in the hash.
        if (it != m_offers.end() && it->size() < maximumMimeTypes) it->append(QByteArray(mimeType));
    }
    void selection(wl_proxy* offer) override;
    void primarySelection(wl_proxy* offer) override
    {
        // Trov does not read the primary selection, but its offers are announced too and would
        // pile up in m_offers if they were not destroyed. Null means it is empty.
        if (offer && offer != m_selection) dropOffer(offer);
    }
    void deviceFinished() override
    {
        finishReads(ClipboardContent::Outcome::failed, QStringLiteral("the compositor ended the clipboard device"));
        if (m_announce) Q_EMIT m_session.ended(QStringLiteral("the compositor ended the clipboard device"));
    }
    // Looks for the format in what this source offers. The owner marker is offered too but has no
    // bytes in the content, so a program asking for it finds the pipe closed and empty, just as
    // for an unknown format.
    void send(wl_proxy* source, const char* mimeType, int fd) override
    {
        const auto content = m_sources.value(source);
        const QByteArray type(mimeType);
        if (content) {
            for (const auto& [offered, bytes] : *content) {
                if (offered != type) continue;
                // Takes over `fd` and keeps a QByteArray of its own, so it can finish after the
                // source is cancelled.
                new PipeWriter(fd, bytes, this);
                return;
            }
        }
        ::close(fd);
    }
    // Another program, or a newer offer of Trov's, has replaced this source, so its content is let
    // go. Writers under way go on.
    void cancelled(wl_proxy* source) override
    {
        if (!m_sources.remove(source)) return;
        m_dataControl->destroySource(source);
        flush();
    }
    // An entry in m_offers stands for a proxy still to be destroyed; taking it out first keeps
    // that from happening twice.
    void dropOffer(wl_proxy* offer)
    {
        if (!m_offers.remove(offer)) return;
        m_dataControl->destroyOffer(offer);
    }

    // Toplevel windows
    static void toplevelAdded(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle)
    {
        auto* self = static_cast<Worker*>(data);
        self->m_handles.insert(handle, {});
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &handleListener, self);
    }
    static void toplevelsFinished(void* data, zwlr_foreign_toplevel_manager_v1* manager)
    {
        auto* self = static_cast<Worker*>(data);
        zwlr_foreign_toplevel_manager_v1_destroy(manager);
        self->m_toplevels = nullptr;
    }
    static inline const zwlr_foreign_toplevel_manager_v1_listener toplevelManagerListener = {toplevelAdded,
                                                                                             toplevelsFinished};
    static void handleAppId(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* appId)
    {
        static_cast<Worker*>(data)->m_handles[handle].appId = QString::fromUtf8(appId);
    }
    // Each state event carries the full list, so a list without the activated state means the
    // window has lost it. The size is in bytes: 8 bytes are two states, and the loop looks at
    // both.
    static void handleState(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states)
    {
        bool activated = false;
        const auto* state = static_cast<const uint32_t*>(states->data);
        for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i)
            activated |= state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
        static_cast<Worker*>(data)->m_handles[handle].pendingActivated = activated;
    }
    // Works for either order of events when the focus moves from A to B. A first: the application
    // is cleared, then B sets it. B first: m_activeHandle is already B when A reports, so A clears
    // nothing.
    static void handleDone(void* data, zwlr_foreign_toplevel_handle_v1* handle)
    {
        auto* self = static_cast<Worker*>(data);
        Toplevel& toplevel = self->m_handles[handle];
        toplevel.activated = toplevel.pendingActivated;
        if (toplevel.activated) {
            self->m_activeHandle = handle;
            self->setActive(toplevel.appId.isEmpty() ? std::nullopt : std::optional<QString>(toplevel.appId));
        } else if (self->m_activeHandle == handle) {
            self->m_activeHandle = nullptr;
            self->setActive(std::nullopt);
        }
    }
    // Focus the window held is cleared here, as no later event would do it. The handle leaves the
    // hash before it is destroyed, so tearDown() does not destroy it again.
    static void handleClosed(void* data, zwlr_foreign_toplevel_handle_v1* handle)
    {
        auto* self = static_cast<Worker*>(data);
        if (self->m_activeHandle == handle) {
            self->m_activeHandle = nullptr;
            self->setActive(std::nullopt);
        }
        self->m_handles.remove(handle);
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
    }
    static void ignoreString(void*, zwlr_foreign_toplevel_handle_v1*, const char*) { }
    static void ignoreOutput(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) { }
    static void ignoreParent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) { }
    static inline const zwlr_foreign_toplevel_handle_v1_listener handleListener = {
        ignoreString, handleAppId, ignoreOutput, ignoreOutput, handleState, handleDone, handleClosed, ignoreParent};

    // Virtual keyboard
    bool uploadKeymap();
    void pressPaste();
    // The compositor answers a sync after handling what was sent before it, so by now it has the
    // keymap. Chords counted meanwhile go out: two calls of sendPaste() before this make two
    // chords.
    static void keymapSynced(void* data, wl_callback* callback, uint32_t)
    {
        auto* self = static_cast<Worker*>(data);
        wl_callback_destroy(callback);
        self->m_keymapReady = true;
        for (; self->m_pastesWaiting > 0; --self->m_pastesWaiting) self->pressPaste();
        self->flush();
    }
    static inline const wl_callback_listener syncListener = {keymapSynced};

    WaylandSession& m_session;
    wl_display* m_display;
    wl_registry* m_registry = nullptr;
    Globals m_globals;
    wl_seat* m_seat = nullptr;
    std::unique_ptr<DataControl> m_dataControl;
    zwlr_foreign_toplevel_manager_v1* m_toplevels = nullptr;
    zwp_virtual_keyboard_manager_v1* m_keyboards = nullptr;
    zwp_virtual_keyboard_v1* m_keyboard = nullptr;
    uint32_t m_controlMask = 0;
    bool m_keymapReady = false;
    int m_pastesWaiting = 0;
    QSocketNotifier* m_notifier = nullptr;
    bool m_announce = false;
    // Set by gone() and not reset: from then on new reads fail at once and other requests do
    // nothing.
    bool m_gone = false;

    QHash<wl_proxy*, QList<QByteArray>> m_offers; // every offer alive, with its MIME types
    // A key of m_offers, or null when the clipboard has no owner.
    wl_proxy* m_selection = nullptr;
    // What each source still alive offers. Two can be here for a moment, as the older one stays
    // until the compositor cancels it.
    QHash<wl_proxy*, std::shared_ptr<const ClipboardTransfer::Offer>> m_sources;
    // Reads delete themselves; their pointers then turn null and are swept out when the next read
    // or selection comes.
    QList<QPointer<Read>> m_reads;
    // The capture read of the current selection, started when it was announced, not yet asked for.
    QPointer<Read> m_prefetch;
    QHash<zwlr_foreign_toplevel_handle_v1*, Toplevel> m_handles;
    zwlr_foreign_toplevel_handle_v1* m_activeHandle = nullptr;
};

// One read of an offer: its formats one after the other, each through a pipe of its own. Its result
// goes to whoever asked; a read nobody asked for yet keeps it until asked or the clipboard changes.
class WaylandSession::Worker::Read final : public QObject {
    Q_OBJECT
public:
    // A child of the worker, so a read still open at tearDown() is deleted there. It asks for
    // nothing until startRead() calls next().
    Read(Worker& worker, wl_proxy* offer, QList<ClipboardTransfer::Step> steps)
        : QObject(&worker)
        , m_worker(worker)
        , m_offer(offer)
        , m_steps(std::move(steps))
    {
        // A timer of its own, stopped with the read: a single-shot one would still wake the thread.
        m_deadline.setSingleShot(true);
        // One deadline spans the whole read, not each format. After replaced() it also ends the
        // grace period, and running out then means superseded, not that the owner failed.
        connect(&m_deadline, &QTimer::timeout, this, [this] {
            if (m_replaced) return finish(ClipboardContent::Outcome::superseded, {});
            finish(ClipboardContent::Outcome::failed,
                   QStringLiteral("the clipboard's owner took too long to send its data"));
        });
        m_deadline.start(ClipboardTransfer::readTimeout);
    }

    ClipboardTransfer::Result result;

    wl_proxy* offer() const { return m_offer; }

    // Serves a read under way and one that has ended: a prefetch may finish before the capture
    // request arrives, and its kept result is then handed over at once.
    void deliverTo(std::shared_ptr<QPromise<ClipboardTransfer::Result>> promise)
    {
        m_promises.append(std::move(promise));
        if (m_finished) hand();
    }

    // The clipboard changed. The old offer answers no new request: a read with formats still to ask
    // for is superseded, and so is one nobody waits for; one whose every request went out is given
    // a moment to finish.
    void replaced()
    {
        // Finished and still here means a result nobody fetched, and it describes the old
        // clipboard.
        if (m_finished) return deleteLater();
        if (m_promises.isEmpty() || !m_steps.isEmpty()) return finish(ClipboardContent::Outcome::superseded, {});
        m_replaced = true;
        // Shortens the wait but does not extend it: 3000 ms left become 500, while 200 ms stay
        // 200.
        if (m_deadline.remainingTimeAsDuration() > replacedGrace) m_deadline.start(replacedGrace);
    }

    // Asks for one format and returns; took() calls it again when that pipe has ended. With no
    // step left, or none planned, the read ends as successful with what it has.
    void next()
    {
        if (m_steps.isEmpty()) return finish(ClipboardContent::Outcome::read, {});
        const ClipboardTransfer::Step step = m_steps.takeFirst();
        // Only this end waits for nothing: the owner's end blocks, as owners expect it to.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) < 0 || ::fcntl(fds[0], F_SETFL, O_NONBLOCK) < 0)
            return finish(ClipboardContent::Outcome::failed, QStringLiteral("no pipe for the clipboard's data"));
        // libwayland sends a duplicate of the descriptor, so Trov's copy is closed right after. If
        // it stayed open, the pipe would not report its end when the owner closes.
        m_worker.m_dataControl->receive(m_offer, step.mimeType.constData(), fds[1]);
        ::close(fds[1]);
        // Without this the request could stay buffered while the worker waits in its event loop
        // for the answer.
        m_worker.flush();
        m_pipe = new ClipboardTransfer::PipeReader(fds[0], step.limit, this);
        connect(m_pipe, &ClipboardTransfer::PipeReader::ended, this,
                [this, step](ClipboardTransfer::PipeReader::Ending ending) { took(step, ending); });
    }

    void finish(ClipboardContent::Outcome outcome, const QString& failure)
    {
        // The deadline, the pipe and a clipboard change can each end the read; the first one
        // decides.
        if (m_finished) return;
        m_finished = true;
        m_deadline.stop();
        if (m_pipe) {
            // Deleted later: this may run inside the reader's signal.
            m_pipe->disconnect(this);
            m_pipe->deleteLater();
            m_pipe = nullptr;
        }
        result.outcome = outcome;
        result.failure = failure;
        if (outcome != ClipboardContent::Outcome::read) {
            result.data.clear();
            result.oversized.clear();
        }
        // Nobody has asked yet: the result, a failure included, waits for deliverTo() or
        // replaced(). A superseded read goes on to hand(), which deletes it even without a
        // promise.
        if (m_promises.isEmpty() && outcome != ClipboardContent::Outcome::superseded) return;
        hand();
    }

private:
    void hand()
    {
        for (const auto& promise : std::as_const(m_promises)) {
            promise->addResult(result);
            promise->finish();
        }
        m_promises.clear();
        // Lets go of the data now; the object itself goes when the event loop gets to it.
        result = {};
        deleteLater();
    }

    // Files the bytes of one format and decides how to go on: `done` ends the read as successful
    // even with steps left, `next` asks for the following one.
    void took(const ClipboardTransfer::Step& step, ClipboardTransfer::PipeReader::Ending ending)
    {
        switch (ClipboardTransfer::take(result, step, ending, std::exchange(m_pipe->bytes, {}))) {
        case ClipboardTransfer::StepOutcome::timedOut:
            return finish(ClipboardContent::Outcome::failed,
                          QStringLiteral("the clipboard's owner did not answer in time"));
        case ClipboardTransfer::StepOutcome::done: return finish(ClipboardContent::Outcome::read, {});
        case ClipboardTransfer::StepOutcome::next: break;
        }
        // Deleted later: this runs inside the reader's signal.
        m_pipe->deleteLater();
        m_pipe = nullptr;
        next();
    }

    Worker& m_worker;
    QList<std::shared_ptr<QPromise<ClipboardTransfer::Result>>> m_promises;
    wl_proxy* m_offer;
    QList<ClipboardTransfer::Step> m_steps;
    ClipboardTransfer::PipeReader* m_pipe = nullptr;
    QTimer m_deadline;
    bool m_replaced = false;
    bool m_finished = false;
};

// The list is emptied before the loop, so nothing that happens while a read finishes can alter
// what is iterated. A prefetch nobody asked for keeps its failure, and ask() hands that to the
// next matching capture.
void WaylandSession::Worker::finishReads(ClipboardContent::Outcome outcome, const QString& failure)
{
    for (const QPointer<Read>& read : std::exchange(m_reads, {}))
        if (read) read->finish(outcome, failure);
}

// Handles a new clipboard owner, or none when `offer` is null. Open reads are told first, while
// the old offer still exists; then it is destroyed and the new one recorded.
void WaylandSession::Worker::selection(wl_proxy* offer)
{
    m_reads.removeAll(nullptr);
    for (const QPointer<Read>& read : std::as_const(m_reads)) read->replaced();
    m_prefetch = nullptr;
    if (m_selection && m_selection != offer) dropOffer(m_selection);
    m_selection = offer;
    // The marker is among the types Trov offers, and those arrived before this event. Another
    // running Trov has a different marker and counts as a foreign owner.
    const bool own = offer && m_offers.value(offer).contains(m_session.m_ownMarker);
    if (!m_announce) return;
    // Asked for at once, before the main thread hears of it: a copy replaced a moment later is
    // still read from its owner.
    if (offer && !own) m_prefetch = startRead(nullptr, ClipboardPurpose::capture, m_session.m_imageTypes);
    Q_EMIT m_session.selectionChanged(own);
}

void WaylandSession::Worker::ask(std::shared_ptr<QPromise<ClipboardTransfer::Result>> promise,
                                 ClipboardPurpose purpose, const QStringList& imageTypes)
{
    // The prefetch fits a capture of the same offer with the same image types; another purpose or
    // list can call for other formats. It is given out once, and a second request reads anew.
    if (purpose == ClipboardPurpose::capture && m_prefetch && m_prefetch->offer() == m_selection
        && imageTypes == m_session.m_imageTypes)
        return std::exchange(m_prefetch, nullptr)->deliverTo(std::move(promise));
    startRead(std::move(promise), purpose, imageTypes);
}

// Reads the current selection; a null promise makes it a prefetch. The read returned may already
// have finished, but its deletion is deferred, so the pointer holds until the event loop runs.
WaylandSession::Worker::Read* WaylandSession::Worker::startRead(
    std::shared_ptr<QPromise<ClipboardTransfer::Result>> promise, ClipboardPurpose purpose,
    const QStringList& imageTypes)
{
    m_reads.removeAll(nullptr);
    ClipboardTransfer::Plan plan = ClipboardTransfer::Plan::make(m_offers.value(m_selection), purpose, imageTypes);
    auto* read = new Read(*this, m_selection, std::move(plan.steps));
    // Attached before anything can finish the read, so that the failure just below reaches the
    // caller.
    if (promise) read->deliverTo(std::move(promise));
    if (m_gone || !m_dataControl) {
        read->finish(ClipboardContent::Outcome::failed, QStringLiteral("the compositor cannot be reached"));
        return read;
    }
    // Set before next(), which may finish the read and hand the result out at once.
    read->result.owned = m_selection != nullptr;
    read->result.markers = plan.markers;
    m_reads.append(read);
    read->next();
    return read;
}

void WaylandSession::Worker::setSelection(std::shared_ptr<const ClipboardTransfer::Offer> content)
{
    if (m_gone || !m_dataControl) return;
    if (!content) {
        m_dataControl->setSelection(nullptr);
    } else {
        QList<QByteArray> types;
        for (const auto& [type, bytes] : *content) types.append(type);
        types.append(m_session.m_ownMarker);
        wl_proxy* source = m_dataControl->createSource(types);
        // Recorded before the selection is set, since send() looks the content up here when a
        // program pastes.
        m_sources.insert(source, std::move(content));
        m_dataControl->setSelection(source);
    }
    flush();
}

// Builds a keymap, writes it to a memory file and gives it to a new virtual keyboard. On failure
// m_keyboard stays null, so the next call tries again. The requests are just buffered; the callers
// flush.
bool WaylandSession::Worker::uploadKeymap()
{
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) return false;
    // A US layout: the chord's key codes are looked up in it, not in the user's layout.
    const xkb_rule_names names{nullptr, nullptr, "us", nullptr, nullptr};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    const xkb_mod_index_t control = keymap ? xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL) : XKB_MOD_INVALID;
    // The protocol takes modifiers as a bit mask: with Shift at 0, Lock at 1 and Control at 2 this
    // is 1 << 2 = 4.
    m_controlMask = control == XKB_MOD_INVALID ? 0 : 1u << control;
    bool uploaded = false;
    const int fd = text ? memfd_create("trov-keymap", MFD_CLOEXEC) : -1;
    if (fd >= 0) {
        // The terminating zero is counted in the size, both here and in the keymap request.
        const size_t size = std::strlen(text) + 1;
        size_t written = 0;
        // write() may take less than asked, so it is repeated; a keymap cut short is not sent.
        while (written < size) {
            const ssize_t put = ::write(fd, text + written, size - written);
            if (put <= 0) break;
            written += size_t(put);
        }
        if (written == size) {
            m_keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(m_keyboards, m_seat);
            zwp_virtual_keyboard_v1_keymap(m_keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, uint32_t(size));
            // Keys sent before the compositor took the keymap may be dropped: the first chord waits
            // for the answer to this sync.
            wl_callback_add_listener(wl_display_sync(m_display), &syncListener, this);
            uploaded = true;
        }
        ::close(fd);
    }
    std::free(text);
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    return uploaded;
}

// The modifiers are sent apart from the keys, because a virtual keyboard's client has to state
// them itself; with Ctrl's key alone the app could see a plain v. The releases come in reverse
// order, stamped 1 ms later.
void WaylandSession::Worker::pressPaste()
{
    const uint32_t time = milliseconds();
    zwp_virtual_keyboard_v1_key(m_keyboard, time, keyLeftCtrl, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_modifiers(m_keyboard, m_controlMask, 0, 0, 0);
    zwp_virtual_keyboard_v1_key(m_keyboard, time, keyV, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(m_keyboard, time + 1, keyV, WL_KEYBOARD_KEY_STATE_RELEASED);
    zwp_virtual_keyboard_v1_key(m_keyboard, time + 1, keyLeftCtrl, WL_KEYBOARD_KEY_STATE_RELEASED);
    // Clears the mask, or the focused app would go on seeing Ctrl held.
    zwp_virtual_keyboard_v1_modifiers(m_keyboard, 0, 0, 0, 0);
}

void WaylandSession::Worker::prepareKeyboard()
{
    if (!m_gone && m_keyboards && !m_keyboard) uploadKeymap();
    flush();
}

void WaylandSession::Worker::sendPaste()
{
    if (m_gone || !m_keyboards) return;
    // Covers a keyboard that could not be made earlier; this paste is dropped if it fails again.
    if (!m_keyboard && !uploadKeymap()) return;
    if (m_keymapReady)
        pressPaste();
    else
        ++m_pastesWaiting;
    qCDebug(lcPaste) << (m_keymapReady ? "keys sent" : "keys wait for the keymap");
    flush();
}

// Opens a connection of its own, collects the globals and closes it again, so it needs no event
// loop or thread. Empty when the compositor cannot be reached or does not answer.
std::optional<WaylandGlobals> WaylandGlobals::probe(const QByteArray& display)
{
    // Given null, libwayland picks the display itself, from WAYLAND_DISPLAY or its default name.
    wl_display* connection = wl_display_connect(display.isEmpty() ? nullptr : display.constData());
    if (!connection) return std::nullopt;
    Globals globals;
    wl_registry* registry = wl_display_get_registry(connection);
    wl_registry_add_listener(registry, &registryListener, &globals);
    const bool answered = wl_display_roundtrip(connection) >= 0;
    wl_registry_destroy(registry);
    wl_display_disconnect(connection);
    if (!answered) return std::nullopt;
    return describe(globals);
}

std::unique_ptr<WaylandSession> WaylandSession::connectTo(const QByteArray& display)
{
    wl_display* connection = wl_display_connect(display.isEmpty() ? nullptr : display.constData());
    if (!connection) return nullptr;
    std::unique_ptr<WaylandSession> session(new WaylandSession);
    session->m_display = connection;
    // A random 64-bit number in hexadecimal, 255 as "ff" for example, tells this session's offers
    // from those of another Trov.
    session->m_ownMarker =
        "application/x-trov-owner;instance=" + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    // Filled before the thread starts: the worker reads this list and the marker without a lock,
    // so they must not change afterwards.
    for (const QByteArray& type : QImageReader::supportedMimeTypes())
        session->m_imageTypes.append(QString::fromLatin1(type));
    session->m_worker = new Worker(*session);
    if (!session->m_worker->setUp()) {
        delete session->m_worker;
        session->m_worker = nullptr;
        wl_display_disconnect(connection);
        return nullptr;
    }
    session->m_thread = new QThread;
    session->m_thread->setObjectName(QStringLiteral("Wayland"));
    session->m_worker->moveToThread(session->m_thread);
    // The worker already belongs to the new thread, so start() runs there and not here.
    connect(session->m_thread, &QThread::started, session->m_worker, &Worker::start);
    session->m_thread->start();
    return session;
}

WaylandSession::~WaylandSession()
{
    if (m_thread) {
        // Waits until the Wayland objects are destroyed on their own thread. Reads posted earlier
        // run first and are finished by it. Called from the worker thread it would deadlock.
        QMetaObject::invokeMethod(
            m_worker, [worker = m_worker] { worker->tearDown(); }, Qt::BlockingQueuedConnection);
        m_thread->quit();
        m_thread->wait();
        delete m_thread;
    }
    delete m_worker;
    if (m_display) wl_display_disconnect(m_display);
}

bool WaylandSession::isConnected() const { return m_worker && !m_worker->isGone(); }

QCoro::Task<ClipboardTransfer::Result> WaylandSession::read(ClipboardPurpose purpose, QStringList imageTypes)
{
    // Shared because this coroutine and the posted call both hold it, and a QPromise can be moved
    // but not copied.
    auto promise = std::make_shared<QPromise<ClipboardTransfer::Result>>();
    QFuture<ClipboardTransfer::Result> future = promise->future();
    promise->start();
    QMetaObject::invokeMethod(m_worker, [worker = m_worker, promise, purpose, imageTypes] {
        worker->ask(promise, purpose, imageTypes);
    });
    // The worker finishes every read, at the latest when the session ends.
    co_return co_await future;
}

void WaylandSession::offer(std::shared_ptr<const ClipboardTransfer::Offer> content)
{
    // Posts the shared pointer, so the bytes are not copied; null empties the clipboard.
    QMetaObject::invokeMethod(m_worker,
                              [worker = m_worker, content = std::move(content)] { worker->setSelection(content); });
}

std::optional<QString> WaylandSession::activeApplication() const
{
    const QMutexLocker lock(&m_activeMutex);
    return m_activeApplication;
}

void WaylandSession::prepareKeyboard()
{
    QMetaObject::invokeMethod(m_worker, [worker = m_worker] { worker->prepareKeyboard(); });
}

void WaylandSession::sendPaste()
{
    // The keys must find what was just put on the clipboard there.
    offerPending();
    // Posted calls run in order, so a selection posted before this one reaches the compositor
    // ahead of the keys.
    QMetaObject::invokeMethod(m_worker, [worker = m_worker] { worker->sendPaste(); });
}

#include "WaylandSession.moc"
