// Tells the moment a tray host takes in a new icon, without polling: selects structure events on
// the tray host's windows and everything below them, prints "ready" once it watches, and on the
// first window created or reparented inside prints the moment on the monotonic clock (as Python's
// time.monotonic, in ms) and exits. Usage: bench-tray-watch WINDOW-ID...  (exit 1 after 20 s)
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <poll.h>

namespace {

void watchSubtree(xcb_connection_t* connection, xcb_window_t window)
{
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &mask);
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr), &std::free);
    if (!tree) return;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) watchSubtree(connection, children[i]);
}

} // namespace

int main(int argc, char** argv)
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "bench-tray-watch: no X display\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) watchSubtree(connection, xcb_window_t(std::strtoul(argv[i], nullptr, 0)));
    // A round trip, so the selections are in place before anyone is told to start.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    std::printf("ready\n");
    std::fflush(stdout);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pollfd watched{xcb_get_file_descriptor(connection), POLLIN, 0};
    while (std::chrono::steady_clock::now() < deadline) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            const uint8_t type = event->response_type & 0x7f;
            std::free(event);
            if (type == XCB_CREATE_NOTIFY || type == XCB_REPARENT_NOTIFY) {
                const double at = std::chrono::duration<double, std::milli>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
                std::printf("%.3f\n", at);
                return 0;
            }
        }
        if (xcb_connection_has_error(connection)) return 2;
        poll(&watched, 1, 100);
    }
    return 1;
}
