// Owns the Wayland clipboard through data-control with the formats given on its command line
// (pairs TYPE VALUE) and serves them as MODE says: "serve" writes them, "silent" takes every request
// and never writes, "endless" writes without end. Prints "ready" once the compositor made it the
// owner, and "sent N" (bytes written in all) when it lost the clipboard.
// "series MS TEXT..." copies each text in turn, MS milliseconds apart, as text, serving each until
// it is replaced, and prints "ready" after the last one.
// "lines" copies TOKEN as text for each line "text TOKEN" on its input and answers
// "MONOTONIC_MS WALL_MS" once the compositor announced it (the benchmarks' owner: a copy costs no
// process start).
#include "wlr-data-control-unstable-v1-client.h"

#include <wayland-client.h>

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::string mode;
std::map<std::string, std::string> content;
std::vector<int> held;                                      // "silent": requests kept open
std::map<zwlr_data_control_source_v1*, std::string> series; // "series", "lines": every copy still served
long long sent = 0;
bool cancelled = false;
bool announced = false;
bool seriesDone = false; // "series": the last copy was made
zwlr_data_control_manager_v1* manager = nullptr;
wl_seat* seat = nullptr;
zwlr_data_control_source_v1* source = nullptr;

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

void writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0) break;
        done += size_t(put);
        sent += put;
    }
}

bool servesSeries() { return mode == "series" || mode == "lines"; }

void send(void*, zwlr_data_control_source_v1* from, const char* type, int32_t fd)
{
    if (servesSeries()) {
        writeAll(fd, series[from]);
        close(fd);
        return;
    }
    if (mode == "silent") {
        held.push_back(fd);
        return;
    }
    if (mode == "endless") {
        const std::string piece(1 << 16, 'x');
        for (;;) {
            const ssize_t put = write(fd, piece.data(), piece.size());
            if (put <= 0) break;
            sent += put;
        }
    } else {
        writeAll(fd, content[type]);
    }
    close(fd);
}
void sourceCancelled(void*, zwlr_data_control_source_v1* from)
{
    if (servesSeries() && from != source) {
        series.erase(from);
        zwlr_data_control_source_v1_destroy(from);
        return;
    }
    cancelled = true;
}
const zwlr_data_control_source_v1_listener sourceListener = {send, sourceCancelled};

void dataOffer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer)
{
    zwlr_data_control_offer_v1_destroy(offer);
}
void selection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*)
{
    // The first selection after ours was set is ours.
    if (!source || announced || (mode == "series" && !seriesDone)) return;
    announced = true;
    if (mode == "lines") return;
    std::printf("ready\n");
    std::fflush(stdout);
}
void finished(void*, zwlr_data_control_device_v1*) { cancelled = true; }
void primarySelection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) { }
const zwlr_data_control_device_v1_listener deviceListener = {dataOffer, selection, finished, primarySelection};

wl_display* display = nullptr;
zwlr_data_control_device_v1* device = nullptr;

bool connect()
{
    display = wl_display_connect(nullptr);
    if (!display) return false;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, nullptr);
    wl_display_roundtrip(display);
    if (!manager || !seat) return false;
    device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
    zwlr_data_control_device_v1_add_listener(device, &deviceListener, nullptr);
    wl_display_roundtrip(display);
    return true;
}

zwlr_data_control_source_v1* offerText(const std::string& text)
{
    zwlr_data_control_source_v1* made = zwlr_data_control_manager_v1_create_data_source(manager);
    zwlr_data_control_source_v1_add_listener(made, &sourceListener, nullptr);
    series[made] = text;
    for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING"})
        zwlr_data_control_source_v1_offer(made, type);
    zwlr_data_control_device_v1_set_selection(device, made);
    return made;
}

// Serves the copies made so far for `ms` milliseconds.
void serveFor(int ms)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long left = ms - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
        if (left <= 0) return;
        wl_display_flush(display);
        pollfd watched{wl_display_get_fd(display), POLLIN, 0};
        if (poll(&watched, 1, int(left)) > 0 && wl_display_dispatch(display) < 0) return;
    }
}

int copySeries(int argc, char* argv[])
{
    mode = "series";
    if (!connect()) return 1;
    const int gap = std::atoi(argv[2]);
    for (int i = 3; i < argc; ++i) {
        if (i > 3) serveFor(gap);
        source = offerText(argv[i]);
    }
    seriesDone = true;
    while (!announced && wl_display_dispatch(display) >= 0) { }
    while (!cancelled && wl_display_dispatch(display) >= 0) { }
    wl_display_disconnect(display);
    return 0;
}

double milliseconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

int copyLines()
{
    mode = "lines";
    if (!connect()) return 1;
    // The input and the compositor are watched together: readers of earlier copies are served
    // while the next line is awaited.
    std::string input;
    for (;;) {
        wl_display_flush(display);
        pollfd watched[2] = {{0, POLLIN, 0}, {wl_display_get_fd(display), POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) continue;
        if ((watched[1].revents & POLLIN) && wl_display_dispatch(display) < 0) break;
        if (!(watched[0].revents & (POLLIN | POLLHUP))) continue;
        char chunk[4096];
        const ssize_t got = read(0, chunk, sizeof chunk);
        if (got <= 0) break;
        input.append(chunk, size_t(got));
        for (size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
            const std::string line = input.substr(0, end);
            if (line.rfind("text ", 0) != 0) {
                std::printf("error\n");
                std::fflush(stdout);
                continue;
            }
            announced = false;
            source = offerText(line.substr(5));
            while (!announced && wl_display_dispatch(display) >= 0) { }
            std::printf("%.3f %.3f\n", milliseconds(CLOCK_MONOTONIC), milliseconds(CLOCK_REALTIME));
            std::fflush(stdout);
        }
    }
    wl_display_disconnect(display);
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 4 && std::strcmp(argv[1], "series") == 0) return copySeries(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "lines") == 0) return copyLines();
    if (argc < 4 || argc % 2 != 0) {
        std::fprintf(stderr, "usage: wayland_offer serve|silent|endless TYPE VALUE [TYPE VALUE]... | series MS TEXT... "
                             "| lines\n");
        return 2;
    }
    mode = argv[1];
    std::vector<std::string> types;
    for (int i = 2; i + 1 < argc; i += 2) {
        types.push_back(argv[i]);
        content[argv[i]] = argv[i + 1];
    }
    if (!connect()) return 1;
    source = zwlr_data_control_manager_v1_create_data_source(manager);
    zwlr_data_control_source_v1_add_listener(source, &sourceListener, nullptr);
    for (const std::string& type : types) zwlr_data_control_source_v1_offer(source, type.c_str());
    zwlr_data_control_device_v1_set_selection(device, source);
    while (!cancelled && wl_display_dispatch(display) >= 0) { }
    std::printf("sent %lld\n", sent);
    std::fflush(stdout);
    for (int fd : held) close(fd);
    zwlr_data_control_source_v1_destroy(source);
    wl_display_disconnect(display);
    return 0;
}
