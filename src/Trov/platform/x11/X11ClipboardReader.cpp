#include "X11ClipboardReader.h"

#include <QHash>

#include <xcb/xcb.h>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;
using Result = X11ClipboardReader::Result;
using Timeouts = X11ClipboardReader::Timeouts;

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T>
using XcbPointer = std::unique_ptr<T, FreeDeleter>;

// How often a wait looks at the cancel flag.
constexpr std::chrono::milliseconds waitSlice{20};
// More formats than any real program offers; the rest of a longer list is not looked at.
constexpr uint32_t maximumTargets = 4096;

enum Atom : int { clipboard, targets, incr, utf8String, utf8Plain, latin1String, plain, timestampProperty, atomCount };
constexpr const char* atomNames[atomCount] = {
    "CLIPBOARD", "TARGETS", "INCR", "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "text/plain", "TROV_TIME"};
// Each read receives into the next of these properties, so that a late answer to an earlier read
// is not taken for the answer to this one.
constexpr int destinationCount = 8;

// Faults a large fresh buffer in with one call rather than one trap per page (two to three times
// faster on the machines measured). Kernels before 5.14 refuse the advice and fault as usual.
void prefault(QByteArray& bytes)
{
#ifdef MADV_POPULATE_WRITE
    constexpr qsizetype worthIt = 1024 * 1024;
    if (bytes.size() < worthIt) return;
    const auto page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (uintptr_t(bytes.data()) + page - 1) & ~(page - 1);
    const uintptr_t end = (uintptr_t(bytes.data()) + uintptr_t(bytes.size())) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    Q_UNUSED(bytes);
#endif
}

} // namespace

class X11ClipboardReader::Connection {
public:
    explicit Connection(const QByteArray& display)
        : m_connection(xcb_connect(display.isEmpty() ? nullptr : display.constData(), &m_screen))
    {
        m_usable = setUp();
    }
    ~Connection() { xcb_disconnect(m_connection); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool usable() const { return m_usable && !xcb_connection_has_error(m_connection); }
    // The result is handed over, not kept: a screenshot's bytes must not outlive their use here.
    Result read(ClipboardPurpose purpose, const QStringList& imageTypes, const std::atomic<bool>& cancelled,
                Timeouts timeouts)
    {
        readInto(purpose, imageTypes, cancelled, timeouts);
        return std::exchange(m_result, {});
    }

private:
    enum class Answer { data, refused, stop };

    bool setUp();
    void readInto(ClipboardPurpose purpose, const QStringList& imageTypes, const std::atomic<bool>& cancelled,
                  Timeouts timeouts);
    bool stop(Result::Outcome outcome, const QString& failure = {});
    Answer serverGone();
    template <typename Match>
    XcbPointer<xcb_generic_event_t> waitFor(Match match);
    std::optional<xcb_timestamp_t> serverTime();
    XcbPointer<xcb_get_property_reply_t> getProperty(bool remove, qsizetype limit);
    Answer convert(xcb_atom_t target);
    Answer readProperty(qsizetype limit, QByteArray& bytes, bool& oversized);
    Answer readIncrementally(qsizetype limit, QByteArray& bytes, bool& oversized);
    std::optional<QHash<QString, xcb_atom_t>> offeredFormats();
    // Fetches one format into the result under `name`; false when the read must stop.
    bool fetch(const QString& name, xcb_atom_t target, qsizetype limit);
    void fetchText(const QHash<QString, xcb_atom_t>& offered);

    int m_screen = 0;
    xcb_connection_t* m_connection;
    bool m_usable = false;
    xcb_window_t m_window = 0;
    xcb_atom_t m_atoms[atomCount] = {};
    xcb_atom_t m_destinations[destinationCount] = {};
    int m_reads = 0;

    // The read under way.
    const std::atomic<bool>* m_cancelled = nullptr;
    Timeouts m_timeouts;
    Clock::time_point m_deadline;
    xcb_atom_t m_destination = XCB_ATOM_NONE;
    xcb_timestamp_t m_time = XCB_CURRENT_TIME;
    QStringList m_order; // the formats on offer, in the owner's order
    Result m_result;
};

bool X11ClipboardReader::Connection::stop(Result::Outcome outcome, const QString& failure)
{
    m_result.outcome = outcome;
    m_result.failure = failure;
    return false;
}

bool X11ClipboardReader::Connection::setUp()
{
    if (xcb_connection_has_error(m_connection)) return false;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    for (int i = 0; i < m_screen && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.data) return false;
    m_window = xcb_generate_id(m_connection);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screens.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    QList<QByteArray> names;
    for (const char* name : atomNames) names.append(name);
    for (int i = 0; i < destinationCount; ++i) names.append("TROV_CLIPBOARD_" + QByteArray::number(i));
    QList<xcb_intern_atom_cookie_t> cookies;
    for (const QByteArray& name : std::as_const(names))
        cookies.append(xcb_intern_atom(m_connection, 0, uint16_t(name.size()), name.constData()));
    for (qsizetype i = 0; i < cookies.size(); ++i) {
        const XcbPointer<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(m_connection, cookies[i], nullptr));
        if (!reply) return false;
        (i < atomCount ? m_atoms[i] : m_destinations[i - atomCount]) = reply->atom;
    }
    return true;
}

X11ClipboardReader::Connection::Answer X11ClipboardReader::Connection::serverGone()
{
    stop(Result::Outcome::failed, QStringLiteral("the X server did not answer"));
    return Answer::stop;
}

template <typename Match>
XcbPointer<xcb_generic_event_t> X11ClipboardReader::Connection::waitFor(Match match)
{
    const Clock::time_point until = std::min(Clock::now() + m_timeouts.answer, m_deadline);
    for (;;) {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(m_connection)) {
            XcbPointer<xcb_generic_event_t> event(raw);
            if (match(event.get())) return event;
        }
        if (xcb_connection_has_error(m_connection)) {
            stop(Result::Outcome::failed, QStringLiteral("the connection to the X server broke"));
            return {};
        }
        if (m_cancelled->load()) {
            stop(Result::Outcome::cancelled);
            return {};
        }
        const Clock::time_point now = Clock::now();
        if (now >= until) {
            stop(Result::Outcome::failed,
                 now >= m_deadline ? QStringLiteral("the clipboard's owner took too long to send its data")
                                   : QStringLiteral("the clipboard's owner did not answer in time"));
            return {};
        }
        const auto slice =
            std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(until - now, waitSlice));
        pollfd descriptor{xcb_get_file_descriptor(m_connection), POLLIN, 0};
        ::poll(&descriptor, 1, int(slice.count()));
    }
}

// The X server's time now, as the property change it reports gives it: requests made with it are
// answered with it, which tells this read's answers from late ones.
std::optional<xcb_timestamp_t> X11ClipboardReader::Connection::serverTime()
{
    xcb_change_property(m_connection, XCB_PROP_MODE_APPEND, m_window, m_atoms[timestampProperty], XCB_ATOM_STRING, 8, 0,
                        nullptr);
    xcb_flush(m_connection);
    const auto event = waitFor([&](const xcb_generic_event_t* event) {
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        return notify->window == m_window && notify->atom == m_atoms[timestampProperty];
    });
    if (!event) return std::nullopt;
    return reinterpret_cast<const xcb_property_notify_event_t*>(event.get())->time;
}

XcbPointer<xcb_get_property_reply_t> X11ClipboardReader::Connection::getProperty(bool remove, qsizetype limit)
{
    // The length is counted in 32-bit units: one more than the limit tells a larger value apart.
    const uint32_t units = uint32_t(limit / 4 + 1);
    return XcbPointer<xcb_get_property_reply_t>(xcb_get_property_reply(
        m_connection,
        xcb_get_property(m_connection, remove, m_window, m_destination, XCB_GET_PROPERTY_TYPE_ANY, 0, units), nullptr));
}

X11ClipboardReader::Connection::Answer X11ClipboardReader::Connection::convert(xcb_atom_t target)
{
    xcb_convert_selection(m_connection, m_window, m_atoms[clipboard], target, m_destination, m_time);
    xcb_flush(m_connection);
    const auto event = waitFor([&](const xcb_generic_event_t* event) {
        if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
        const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
        return notify->requestor == m_window && notify->selection == m_atoms[clipboard] && notify->target == target
            && (notify->property == m_destination || notify->property == XCB_ATOM_NONE)
            && (notify->time == m_time || notify->time == XCB_CURRENT_TIME);
    });
    if (!event) return Answer::stop;
    return reinterpret_cast<const xcb_selection_notify_event_t*>(event.get())->property == XCB_ATOM_NONE
        ? Answer::refused
        : Answer::data;
}

// A large value is fetched piece by piece straight into its final buffer: one reply the size of
// the whole value, copied once more, would put two fresh buffers of that size (a screenshot's
// 4 MB and up) through page faults, which cost more than reading them.
X11ClipboardReader::Connection::Answer X11ClipboardReader::Connection::readProperty(qsizetype limit, QByteArray& bytes,
                                                                                    bool& oversized)
{
    constexpr uint32_t pieceUnits = 64 * 1024; // 256 KiB
    const auto request = [&](uint32_t offsetUnits) {
        return xcb_get_property(m_connection, false, m_window, m_destination, XCB_GET_PROPERTY_TYPE_ANY, offsetUnits,
                                pieceUnits);
    };
    XcbPointer<xcb_get_property_reply_t> first(xcb_get_property_reply(m_connection, request(0), nullptr));
    if (!first) return serverGone();
    if (first->type == m_atoms[incr]) return readIncrementally(limit, bytes, oversized);
    const qsizetype firstLength = xcb_get_property_value_length(first.get());
    const qsizetype total = firstLength + qsizetype(first->bytes_after);
    oversized = total > limit;
    if (!oversized) {
        bytes = QByteArray(total, Qt::Uninitialized);
        prefault(bytes);
        std::memcpy(bytes.data(), xcb_get_property_value(first.get()), size_t(firstLength));
        first.reset();
        // Offsets count 32-bit units; every piece but the last is whole units long. One request
        // stays ahead of the reply being copied.
        qsizetype filled = firstLength;
        std::optional<xcb_get_property_cookie_t> next;
        if (filled < total) next = request(uint32_t(filled / 4));
        while (next) {
            const XcbPointer<xcb_get_property_reply_t> piece(xcb_get_property_reply(m_connection, *next, nullptr));
            if (!piece) return serverGone();
            const qsizetype length = xcb_get_property_value_length(piece.get());
            next.reset();
            if (filled + length < total) next = request(uint32_t((filled + length) / 4));
            if (length == 0 || filled + length > total) {
                // The value changed under the read: take nothing rather than a mix.
                if (next) std::free(xcb_get_property_reply(m_connection, *next, nullptr));
                bytes.clear();
                xcb_delete_property(m_connection, m_window, m_destination);
                return Answer::refused;
            }
            std::memcpy(bytes.data() + filled, xcb_get_property_value(piece.get()), size_t(length));
            filled += length;
        }
    }
    xcb_delete_property(m_connection, m_window, m_destination);
    return Answer::data;
}

// The owner sends piece after piece, each once the last one was deleted, and an empty piece at
// the end. Past the limit the read stops without deleting: the owner waits until it gives up.
X11ClipboardReader::Connection::Answer
X11ClipboardReader::Connection::readIncrementally(qsizetype limit, QByteArray& bytes, bool& oversized)
{
    bytes.clear();
    xcb_delete_property(m_connection, m_window, m_destination);
    xcb_flush(m_connection);
    for (;;) {
        const auto event = waitFor([&](const xcb_generic_event_t* event) {
            if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
            const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            return notify->window == m_window && notify->atom == m_destination
                && notify->state == XCB_PROPERTY_NEW_VALUE;
        });
        if (!event) return Answer::stop;
        const qsizetype room = limit - bytes.size();
        const auto reply = getProperty(true, room);
        if (!reply) return serverGone();
        const int length = xcb_get_property_value_length(reply.get());
        if (length > room || reply->bytes_after > 0) {
            oversized = true;
            bytes.clear();
            return Answer::data;
        }
        if (length == 0) return Answer::data;
        bytes.append(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
    }
}

std::optional<QHash<QString, xcb_atom_t>> X11ClipboardReader::Connection::offeredFormats()
{
    const Answer answer = convert(m_atoms[targets]);
    if (answer == Answer::stop) return std::nullopt;
    QHash<QString, xcb_atom_t> offered;
    if (answer == Answer::refused) return offered;
    const auto reply = getProperty(true, qsizetype(maximumTargets) * 4);
    if (!reply) {
        serverGone();
        return std::nullopt;
    }
    if (reply->type != XCB_ATOM_ATOM || reply->format != 32) return offered;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    const int count = std::min(xcb_get_property_value_length(reply.get()) / 4, int(maximumTargets));
    // Names are asked for all at once: one wait for the X server, however long the list.
    QList<xcb_get_atom_name_cookie_t> cookies;
    cookies.reserve(count);
    for (int i = 0; i < count; ++i) cookies.append(xcb_get_atom_name(m_connection, atoms[i]));
    for (int i = 0; i < count; ++i) {
        const XcbPointer<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(m_connection, cookies[i], nullptr));
        if (!name) continue;
        const QString format =
            QString::fromLatin1(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
        offered.insert(format, atoms[i]);
        m_order.append(format);
    }
    return offered;
}

bool X11ClipboardReader::Connection::fetch(const QString& name, xcb_atom_t target, qsizetype limit)
{
    const Answer answer = convert(target);
    if (answer != Answer::data) return answer != Answer::stop;
    QByteArray bytes;
    bool oversized = false;
    const Answer read = readProperty(limit, bytes, oversized);
    if (read != Answer::data) return read != Answer::stop;
    if (name == ClipboardFormats::text && !oversized && target == m_atoms[latin1String]) {
        bytes = QString::fromLatin1(bytes).toUtf8();
        oversized = bytes.size() > limit;
    }
    if (oversized)
        m_result.oversized.append(name);
    else
        m_result.data.append({name, bytes});
    return true;
}

void X11ClipboardReader::Connection::fetchText(const QHash<QString, xcb_atom_t>& offered)
{
    for (const Atom text : {utf8String, utf8Plain, latin1String, plain}) {
        if (!offered.contains(QString::fromLatin1(atomNames[text]))) continue;
        fetch(ClipboardFormats::text, m_atoms[text], ClipboardLimits::text);
        return;
    }
}

void X11ClipboardReader::Connection::readInto(ClipboardPurpose purpose, const QStringList& imageTypes,
                                              const std::atomic<bool>& cancelled, Timeouts timeouts)
{
    m_cancelled = &cancelled;
    m_timeouts = timeouts;
    m_deadline = Clock::now() + timeouts.total;
    m_destination = m_destinations[m_reads++ % destinationCount];
    m_order.clear();
    m_result = {};
    // Whatever earlier reads left queued is of no use to this one.
    while (xcb_generic_event_t* stale = xcb_poll_for_event(m_connection)) std::free(stale);

    const XcbPointer<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        m_connection, xcb_get_selection_owner(m_connection, m_atoms[clipboard]), nullptr));
    if (!owner) {
        serverGone();
        return;
    }
    m_result.owned = owner->owner != XCB_WINDOW_NONE;
    if (!m_result.owned) return;
    const auto time = serverTime();
    if (!time) return;
    m_time = *time;

    const auto offered = offeredFormats();
    if (!offered) return;
    for (const QString& marker : ClipboardFormats::markers) {
        if (offered->contains(marker)) m_result.markers.append(marker);
    }
    if (purpose == ClipboardPurpose::plainText) {
        fetchText(*offered);
        return;
    }
    // Concealed content is not read at all.
    if (!m_result.markers.isEmpty()) return;
    if (offered->contains(ClipboardFormats::hint)) {
        if (!fetch(ClipboardFormats::hint, offered->value(ClipboardFormats::hint), ClipboardLimits::hint)) return;
        if (!m_result.data.isEmpty() && m_result.data.last().second.trimmed() == "secret") return;
    }
    // PNG, else the first picture format on offer that can be decoded, in the owner's order.
    QString image = offered->contains(ClipboardFormats::png) ? ClipboardFormats::png : QString();
    for (const QString& format : std::as_const(m_order)) {
        if (!image.isEmpty()) break;
        if (imageTypes.contains(format)) image = format;
    }
    if (!image.isEmpty() && !fetch(image, offered->value(image), ClipboardLimits::image)) return;
    const QString& files = ClipboardFormats::uriList;
    if (offered->contains(files) && !fetch(files, offered->value(files), ClipboardLimits::text)) return;
    fetchText(*offered);
}

X11ClipboardReader::X11ClipboardReader(QByteArray display)
    : m_display(std::move(display))
{
}

X11ClipboardReader::~X11ClipboardReader() = default;

X11ClipboardReader::Result X11ClipboardReader::read(ClipboardPurpose purpose, const QStringList& imageTypes,
                                                    const std::atomic<bool>& cancelled, Timeouts timeouts)
{
    // A connection the X server dropped is opened anew.
    if (!m_connection || !m_connection->usable()) m_connection = std::make_unique<Connection>(m_display);
    if (!m_connection->usable()) {
        Result result;
        result.outcome = Result::Outcome::failed;
        result.failure = QStringLiteral("the X server cannot be reached");
        return result;
    }
    return m_connection->read(purpose, imageTypes, cancelled, timeouts);
}
