// An owner of the X clipboard that misbehaves, written on plain XCB so that nothing smooths its
// answers. Usage: clipboard_hostile MODE, where MODE is
//   silent       takes the clipboard and never answers a request for it;
//   slow         answers every request (TARGETS included) 10 s late, with the text "slow answer";
//   huge         offers 1 GiB of text through the incremental protocol (INCR), each chunk made
//                when the reader asks for it, so the helper itself stays small;
//   bigproperty  answers with 48 MiB of text in one property, appended in pieces;
//   formats      offers 1,000 formats besides the text "thousand formats": 500 image/x-… and
//                500 application/x-…, each answering with 16 bytes that are no picture.
// Prints "ready" once it owns the clipboard, then runs until its standard input closes or another
// owner takes the clipboard, and prints "sent N" (bytes of data sent) at the end.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t hugeSize = uint64_t(1) << 30;
constexpr uint32_t chunkSize = 256 * 1024;
constexpr uint32_t bigPropertySize = 48 * 1024 * 1024;
constexpr int formatCount = 1000;
constexpr auto slowDelay = std::chrono::seconds(10);

xcb_connection_t* connection = nullptr;
xcb_window_t window = 0;
uint64_t sent = 0;

xcb_atom_t intern(const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

struct Atoms {
    xcb_atom_t clipboard, targets, utf8, incr, timestamp;
} atoms;

// Text of any length: a repeating line, made on demand.
std::string textPiece(uint64_t offset, uint32_t length)
{
    static const std::string line = "hostile clipboard owner streams this line again and again 0123456789\n";
    std::string piece(length, ' ');
    for (uint32_t i = 0; i < length; ++i) piece[i] = line[(offset + i) % line.size()];
    return piece;
}

void notify(const xcb_selection_request_event_t& request, xcb_atom_t property)
{
    xcb_selection_notify_event_t event{};
    event.response_type = XCB_SELECTION_NOTIFY;
    event.time = request.time;
    event.requestor = request.requestor;
    event.selection = request.selection;
    event.target = request.target;
    event.property = property;
    xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
}

void setProperty(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, uint8_t format, uint32_t count,
                 const void* data, uint8_t mode = XCB_PROP_MODE_REPLACE)
{
    xcb_change_property(connection, mode, requestor, property, type, format, count, data);
    if (type != XCB_ATOM_ATOM && type != atoms.incr) sent += uint64_t(count) * (format / 8);
}

// A running incremental transfer: the next chunk goes out when the reader deletes the property.
struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    uint64_t offset;
};
std::vector<Transfer> transfers;

struct Mode {
    std::string name;
    std::vector<xcb_atom_t> targets;
    std::map<xcb_atom_t, std::string> junk; // the 1,000 extra formats
};

void answer(const Mode& mode, const xcb_selection_request_event_t& request)
{
    const xcb_atom_t property = request.property != XCB_ATOM_NONE ? request.property : request.target;
    if (request.target == atoms.targets) {
        setProperty(request.requestor, property, XCB_ATOM_ATOM, 32, uint32_t(mode.targets.size()), mode.targets.data());
    } else if (request.target == atoms.timestamp) {
        const uint32_t time = XCB_CURRENT_TIME;
        setProperty(request.requestor, property, XCB_ATOM_INTEGER, 32, 1, &time);
    } else if (request.target == atoms.utf8 && mode.name == "huge") {
        const uint32_t atLeast = uint32_t(std::min<uint64_t>(hugeSize, UINT32_MAX));
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(connection, request.requestor, XCB_CW_EVENT_MASK, &mask);
        setProperty(request.requestor, property, atoms.incr, 32, 1, &atLeast);
        transfers.push_back({request.requestor, property, 0});
    } else if (request.target == atoms.utf8 && mode.name == "bigproperty") {
        const uint32_t piece = 4 * 1024 * 1024;
        for (uint32_t offset = 0; offset < bigPropertySize; offset += piece) {
            const std::string text = textPiece(offset, piece);
            setProperty(request.requestor, property, atoms.utf8, 8, piece, text.data(),
                        offset == 0 ? XCB_PROP_MODE_REPLACE : XCB_PROP_MODE_APPEND);
        }
    } else if (request.target == atoms.utf8) {
        const std::string text = mode.name == "slow" ? "slow answer" : "thousand formats";
        setProperty(request.requestor, property, atoms.utf8, 8, uint32_t(text.size()), text.data());
    } else if (const auto junk = mode.junk.find(request.target); junk != mode.junk.end()) {
        setProperty(request.requestor, property, request.target, 8, uint32_t(junk->second.size()), junk->second.data());
    } else {
        notify(request, XCB_ATOM_NONE);
        return;
    }
    notify(request, property);
}

void continueTransfer(const xcb_property_notify_event_t& event)
{
    if (event.state != XCB_PROPERTY_DELETE) return;
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
        if (it->requestor != event.window || it->property != event.atom) continue;
        const uint32_t length = uint32_t(std::min<uint64_t>(chunkSize, hugeSize - it->offset));
        const std::string text = textPiece(it->offset, length);
        // A chunk of length 0 ends the transfer.
        setProperty(it->requestor, it->property, atoms.utf8, 8, length, text.data());
        it->offset += length;
        if (length == 0) transfers.erase(it);
        return;
    }
}

Mode makeMode(const std::string& name)
{
    Mode mode{name, {atoms.targets, atoms.timestamp}, {}};
    if (name == "silent") return mode;
    mode.targets.push_back(atoms.utf8);
    if (name != "formats") return mode;
    std::vector<xcb_intern_atom_cookie_t> cookies;
    std::vector<std::string> names;
    for (int i = 0; i < formatCount; ++i) {
        names.push_back((i % 2 ? "application/x-hostile-" : "image/x-hostile-") + std::to_string(i));
        cookies.push_back(xcb_intern_atom(connection, 0, uint16_t(names.back().size()), names.back().c_str()));
    }
    for (size_t i = 0; i < cookies.size(); ++i) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookies[i], nullptr);
        if (!reply) continue;
        mode.targets.push_back(reply->atom);
        mode.junk[reply->atom] = "not a picture 16";
        free(reply);
    }
    // The text comes last, after every other format.
    std::erase(mode.targets, atoms.utf8);
    mode.targets.push_back(atoms.utf8);
    return mode;
}

} // namespace

int main(int argc, char* argv[])
{
    const std::string modeName = argc == 2 ? argv[1] : "";
    if (modeName != "silent" && modeName != "slow" && modeName != "huge" && modeName != "bigproperty"
        && modeName != "formats") {
        std::fprintf(stderr, "usage: clipboard_hostile silent|slow|huge|bigproperty|formats\n");
        return 2;
    }
    int screenNumber = 0;
    connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) return 1;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&screens);
    window = xcb_generate_id(connection);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    atoms = {intern("CLIPBOARD"), intern("TARGETS"), intern("UTF8_STRING"), intern("INCR"), intern("TIMESTAMP")};
    const Mode mode = makeMode(modeName);

    // A server time for the ownership: the event of a property change of our own window.
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, "");
    xcb_flush(connection);
    xcb_timestamp_t time = XCB_CURRENT_TIME;
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
        const bool found = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
        if (found) time = reinterpret_cast<xcb_property_notify_event_t*>(event)->time;
        free(event);
        if (found) break;
    }
    xcb_set_selection_owner(connection, window, atoms.clipboard, time);
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atoms.clipboard), nullptr);
    const bool owns = owner && owner->owner == window;
    free(owner);
    if (!owns) return 1;
    std::puts("ready");
    std::fflush(stdout);

    std::deque<std::pair<Clock::time_point, xcb_selection_request_event_t>> late;
    bool running = true;
    while (running) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            switch (event->response_type & 0x7f) {
            case XCB_SELECTION_REQUEST: {
                const auto& request = *reinterpret_cast<xcb_selection_request_event_t*>(event);
                if (modeName == "slow")
                    late.emplace_back(Clock::now() + slowDelay, request);
                else if (modeName != "silent")
                    answer(mode, request);
                break;
            }
            case XCB_PROPERTY_NOTIFY: continueTransfer(*reinterpret_cast<xcb_property_notify_event_t*>(event)); break;
            case XCB_SELECTION_CLEAR: running = false; break;
            default: break;
            }
            free(event);
        }
        while (!late.empty() && late.front().first <= Clock::now()) {
            answer(mode, late.front().second);
            late.pop_front();
        }
        xcb_flush(connection);
        if (xcb_connection_has_error(connection)) break;
        pollfd fds[2] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, 50) < 0) break;
        if (fds[1].revents) {
            char buffer[64];
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) running = false;
        }
    }
    std::printf("sent %llu\n", static_cast<unsigned long long>(sent));
    std::fflush(stdout);
    xcb_disconnect(connection);
    return 0;
}
