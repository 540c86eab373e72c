// The Wayland benchmark's clipboard owner: for each line "text TOKEN" on its input it owns the
// clipboard with that text through data-control and answers "MONOTONIC_MS WALL_MS" once the
// compositor has announced it as the clipboard's content, so that a copy costs no process start.
#include "wlr-data-control-unstable-v1-client.h"

#include <wayland-client.h>

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

zwlr_data_control_manager_v1* manager = nullptr;
wl_seat* seat = nullptr;
// The text behind each source still alive. An entry is made before the source becomes the
// selection and goes when the compositor cancels it, so send() finds its text in between.
std::map<zwlr_data_control_source_v1*, std::string> sources;
// Set just before a selection is requested and cleared by selection(); main dispatches events
// until then.
bool waiting = false;

double milliseconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// Keeps the first seat if there are several. The manager is bound at version 1, which has no
// primary selection events, so that handler merely fills its place in the listener.
void global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t)
{
    if (std::strcmp(interface, "zwlr_data_control_manager_v1") == 0)
        manager = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    else if (std::strcmp(interface, "wl_seat") == 0 && !seat)
        seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
}
void globalRemoved(void*, wl_registry*, uint32_t) { }
const wl_registry_listener registryListener = {global, globalRemoved};

// Called during dispatch when a client pastes. The requested type is ignored, since each offered
// type stands for the same text.
void send(void*, zwlr_data_control_source_v1* source, const char*, int32_t fd)
{
    const std::string& text = sources[source];
    size_t done = 0;
    // A pipe may take fewer bytes than offered, so writing goes on from where it stopped. It ends
    // early if the reader has gone away.
    while (done < text.size()) {
        const ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put <= 0) break;
        done += size_t(put);
    }
    // Closing marks the end of the text; without it the reader would wait for more.
    close(fd);
}
// The compositor sends this when another selection has replaced the source, be it a newer line or
// another client's copy. Text and source are released together.
void cancelled(void*, zwlr_data_control_source_v1* source)
{
    sources.erase(source);
    zwlr_data_control_source_v1_destroy(source);
}
const zwlr_data_control_source_v1_listener sourceListener = {send, cancelled};

// The program never reads the clipboard, so each offer is destroyed at once. selection() must
// therefore not use the offer it is given.
void dataOffer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer)
{
    zwlr_data_control_offer_v1_destroy(offer);
}
void selection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) { waiting = false; }
void finished(void*, zwlr_data_control_device_v1*) { }
void primarySelection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) { }
const zwlr_data_control_device_v1_listener deviceListener = {dataOffer, selection, finished, primarySelection};

} // namespace

int main()
{
    // A reader that closes its pipe early then makes write() fail in send() instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return 1;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, nullptr);
    // Waits until the registry has announced its globals, so that manager and seat are set before
    // they are checked.
    wl_display_roundtrip(display);
    if (!manager || !seat) return 1;
    zwlr_data_control_device_v1* device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
    zwlr_data_control_device_v1_add_listener(device, &deviceListener, nullptr);
    // Takes in the announcement of the selection that existed before, which would otherwise be
    // mistaken for the answer to the first copy.
    wl_display_roundtrip(display);
    // The input and the compositor are watched together: readers of earlier copies are served
    // while the next line is awaited.
    std::string input;
    for (;;) {
        // Requests are buffered in the client, so they are sent before the process goes to sleep
        // in poll().
        wl_display_flush(display);
        pollfd watched[2] = {{0, POLLIN, 0}, {wl_display_get_fd(display), POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) continue;
        if ((watched[1].revents & POLLIN) && wl_display_dispatch(display) < 0) break;
        // A hang-up counts as readable, so that remaining input is still read and the end of input
        // is noticed by read() returning 0.
        if (!(watched[0].revents & (POLLIN | POLLHUP))) continue;
        char chunk[4096];
        const ssize_t got = read(0, chunk, sizeof chunk);
        if (got <= 0) break;
        input.append(chunk, size_t(got));
        // One read may bring several lines or part of one; an unfinished line stays in input. The
        // line is erased in the loop's own step, so that "continue" removes a rejected line too.
        for (size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
            const std::string line = input.substr(0, end);
            if (line.rfind("text ", 0) != 0) {
                std::printf("error\n");
                std::fflush(stdout);
                continue;
            }
            zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(manager);
            zwlr_data_control_source_v1_add_listener(source, &sourceListener, nullptr);
            // Drops the five characters of "text ", so "text abc" puts "abc" on the clipboard.
            sources[source] = line.substr(5);
            // The types have to be offered before set_selection; the protocol forbids adding any
            // afterwards.
            for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"})
                zwlr_data_control_source_v1_offer(source, type);
            waiting = true;
            zwlr_data_control_device_v1_set_selection(device, source);
            // Dispatching also sends the request and keeps serving older sources in the meantime.
            // The times are taken right after the announcement, then flushed, as output to a pipe
            // would otherwise stay in the buffer.
            while (waiting && wl_display_dispatch(display) >= 0) { }
            std::printf("%.3f %.3f\n", milliseconds(CLOCK_MONOTONIC), milliseconds(CLOCK_REALTIME));
            std::fflush(stdout);
        }
    }
    wl_display_disconnect(display);
    return 0;
}
