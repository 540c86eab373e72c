/*
 * Runs one load process against servers on loopback ports. It reads its setup from standard input,
 * opens two websockets per account, reports how many joined and waits for "go"; then each joined
 * device broadcasts once per interval, and a share of the broadcasts is paired with a row insert
 * over HTTP. A single thread drives everything: poll() hands epoll events to the handlers, and
 * flush() empties the output buffers. Messages carry their own send time, from which the receiving
 * device works out the latency. Counts and samples go to standard output at the end.
 */
#include "LoadWorker.h"

#include "WebSocketFrames.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <sstream>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

// Does not jump when the wall clock is set. 5 s and 1999 ns give 5000001; the remaining
// nanoseconds are cut off.
int64_t monotonicMicros()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The counterpart of readConfig(), which must read the fields in this same order. Values are
// separated by whitespace only, so the key, the uids and the tokens must not be empty or contain
// any.
std::string writeLoadWorkerConfig(const LoadWorkerConfig& config)
{
    std::ostringstream out;
    out << config.seconds << ' ' << config.interval << ' ' << config.insertShare << ' ' << config.httpConnections
        << '\n'
        << config.apiKey << '\n'
        << config.ports.size();
    for (uint16_t port : config.ports) out << ' ' << port;
    out << '\n' << config.accounts.size() << '\n';
    for (const auto& account : config.accounts) out << account.uid << ' ' << account.token << '\n';
    out << "end\n";
    return out.str();
}

namespace {

constexpr int heartbeatSeconds = 25;

// One generator for frame masks, time offsets and the insert draw; its random seed makes each
// process spread its load differently.
std::mt19937 g_random(std::random_device{}());

// Reads the whole setup, up to its "end" line, without buffering past it.
bool readConfig(LoadWorkerConfig& config)
{
    std::string text;
    char c = 0;
    // Reads single bytes because "go" arrives later on the same descriptor and poll() takes it
    // with a plain read(); a buffered reader could swallow it. The 64 MiB cap bounds a setup that
    // never ends.
    while (text.size() < 64 * 1024 * 1024 && read(0, &c, 1) == 1) {
        text += c;
        if (c == '\n' && text.size() >= 4 && text.compare(text.size() - 4, 4, "end\n") == 0) break;
    }
    std::istringstream in(text);
    size_t portCount = 0;
    size_t accountCount = 0;
    in >> config.seconds >> config.interval >> config.insertShare >> config.httpConnections >> config.apiKey
        >> portCount;
    config.ports.resize(portCount);
    for (auto& port : config.ports) in >> port;
    in >> accountCount;
    config.accounts.resize(accountCount);
    for (auto& account : config.accounts) in >> account.uid >> account.token;
    // One failed extraction leaves the stream failed, so this covers all fields. At least one port
    // is required because run() takes a remainder by the number of ports.
    return bool(in) && !config.ports.empty();
}

// Each device and each lane holds a descriptor, so the soft limit is raised to the hard one. A
// failure here is silent and shows up later as failing connections.
void raiseFileLimit()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

// Returns while the connection is still being made; EINPROGRESS counts as success, and poll()
// learns of the outcome through epoll. The caller owns the descriptor; -1 means that none was left
// open.
int connectLoopback(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    // Sends small frames at once; Nagle's algorithm could hold them back and add to the measured
    // latency.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// A client websocket frame (masked, as clients must).
void appendFrame(std::string& out, uint8_t opcode, const std::string& payload)
{
    WebSocketFrames::appendClientFrame(out, opcode, payload, g_random());
}

// The number after `marker` in `text`, or -1.
int64_t numberAfter(const std::string& text, const char* marker)
{
    const size_t at = text.find(marker);
    if (at == std::string::npos) return -1;
    // Reading stops at the first non-digit, so "t":123,"sealed" gives 123. A marker without digits
    // gives 0, which the latency code discards along with -1.
    return std::strtoll(text.c_str() + at + std::strlen(marker), nullptr, 10);
}

// Something epoll watches: a device's websocket, an insert connection, or stdin.
struct Endpoint {
    // Tells poll() which type to cast to, as epoll hands back only an Endpoint pointer.
    enum class Kind { Device, Http, Control } kind;
    int fd = -1;
    std::string in;
    std::string out;
    // Set at the first EPOLLOUT; until then flush() leaves the output queued.
    bool connected = false;
    bool wantOut = false; // EPOLLOUT is watched: bytes wait for room in the kernel
};

struct Device : Endpoint {
    size_t account = 0;
    uint16_t port = 0;
    bool upgraded = false;
    bool joined = false;
    // The descriptor is closed, but the entry stays, since the schedule keeps a pointer to it.
    bool gone = false;
    std::string message; // a fragmented message being put together
    int64_t nextHeartbeat = 0;
};

struct HttpLane : Endpoint {
    uint16_t port = 0;
    // One request at a time per lane, so a response always belongs to the request sent last.
    bool busy = false;
};

struct Insert {
    size_t account;
    uint16_t port;
    // The moment of the broadcast it goes with, not of the HTTP send: time spent waiting for a
    // free lane counts towards the insert latency.
    int64_t sentUs;
};

class Worker {
public:
    explicit Worker(LoadWorkerConfig config)
        : m_config(std::move(config))
    {
        // Filler of fixed length that stands where the encrypted content goes, in broadcasts and
        // inserts alike.
        m_sealed = std::string(240, 'x');
    }

    int run();

private:
    void watch(Endpoint& endpoint, uint32_t events);
    void flush(Endpoint& endpoint);
    void onDeviceReadable(Device& device);
    void onDeviceMessage(Device& device, const std::string& text);
    void onHttpReadable(HttpLane& lane);
    void reopenLane(HttpLane& lane);
    void sendText(Device& device, const std::string& text);
    void fail(Device& device);
    void pumpInserts();
    void fire(Device& device, int64_t now);
    void poll(int timeoutMs);

    LoadWorkerConfig m_config;
    int m_epoll = -1;
    // A deque does not move its elements on emplace_back, so the pointers held by epoll and the
    // schedule stay valid; a vector would break them.
    std::deque<Device> m_devices;
    std::deque<HttpLane> m_lanes;
    Endpoint m_control{Endpoint::Kind::Control};
    std::deque<Insert> m_waiting;
    std::string m_sealed;
    bool m_go = false;
    // Latencies are recorded only while this is set, from the start of the load until the drain is
    // over.
    bool m_measuring = false;
    // Devices joined right now: fail() takes a lost one off again, while m_droppedDevices only
    // grows.
    int m_joined = 0;
    std::vector<float> m_broadcastMs;
    std::vector<float> m_insertMs;
    int64_t m_insertsDone = 0;
    int64_t m_insertsFailed = 0;
    int64_t m_broadcastsSent = 0;
    int64_t m_droppedDevices = 0;
};

void Worker::watch(Endpoint& endpoint, uint32_t events)
{
    epoll_event event{};
    event.events = events;
    event.data.ptr = &endpoint;
    // Changing fails for a descriptor that is not registered yet, and then it is added, so callers
    // need not know which case applies.
    if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, endpoint.fd, &event) < 0) epoll_ctl(m_epoll, EPOLL_CTL_ADD, endpoint.fd, &event);
}

void Worker::flush(Endpoint& endpoint)
{
    if (!endpoint.connected) return;
    while (!endpoint.out.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE
        // would end the whole worker.
        const ssize_t sent = send(endpoint.fd, endpoint.out.data(), endpoint.out.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            // The kernel buffer is full or a signal came in between: the rest stays in `out` for
            // the next EPOLLOUT.
            if (errno == EAGAIN || errno == EINTR) break;
            endpoint.out.clear();
            return;
        }
        endpoint.out.erase(0, size_t(sent));
    }
    const bool pending = !endpoint.out.empty();
    // Calls epoll_ctl only on a change. EPOLLOUT is dropped once nothing is pending, because an
    // idle socket is nearly always writable and would wake the loop constantly.
    if (pending == endpoint.wantOut) return;
    endpoint.wantOut = pending;
    watch(endpoint, pending ? uint32_t(EPOLLIN | EPOLLOUT) : uint32_t(EPOLLIN));
}

void Worker::sendText(Device& device, const std::string& text)
{
    if (device.gone) return;
    appendFrame(device.out, 0x1, text);
    // With EPOLLOUT already watched, poll() will flush; the frame waits behind the earlier bytes,
    // so the order holds.
    if (!device.wantOut) flush(device);
}

void Worker::fail(Device& device)
{
    // Makes a second call harmless: the descriptor is closed once and the counters change once.
    if (device.gone) return;
    device.gone = true;
    if (device.joined) --m_joined;
    device.joined = false;
    ++m_droppedDevices;
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, device.fd, nullptr);
    close(device.fd);
}

void Worker::onDeviceReadable(Device& device)
{
    char chunk[65536];
    for (;;) {
        const ssize_t got = recv(device.fd, chunk, sizeof chunk, 0);
        if (got == 0) return fail(device);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) break;
            return fail(device);
        }
        device.in.append(chunk, size_t(got));
    }
    if (!device.upgraded) {
        // The response header can arrive in pieces, so nothing is judged before its blank line is
        // there.
        const size_t end = device.in.find("\r\n\r\n");
        if (end == std::string::npos) return;
        if (device.in.compare(0, 12, "HTTP/1.1 101") != 0) return fail(device);
        // Removes only the header; bytes behind it are already websocket frames and are parsed
        // below.
        device.in.erase(0, end + 4);
        device.upgraded = true;
        const auto& account = m_config.accounts[device.account];
        // With "self" false a device does not get its own broadcasts back, so samples come from
        // the account's other device. The "ref" of 1 is what onDeviceMessage() looks for in the
        // reply.
        sendText(device, R"({"topic":"realtime:clipboard:)" + account.uid
                             + R"(","event":"phx_join","payload":{"config":{"broadcast":{"self":false},)"
                               R"("postgres_changes":[{"event":"INSERT","schema":"public","table":"clipboard",)"
                               R"("filter":"user_id=eq.)"
                             + account.uid + R"("}],"private":true},"access_token":")" + account.token
                             + R"("},"ref":"1","join_ref":"1"})");
    }
    // `at` moves past each complete frame and the buffer is trimmed once at the end, so an
    // incomplete last frame stays for the next read.
    size_t at = 0;
    WebSocketFrames::Frame frame;
    for (;;) {
        const auto taken = WebSocketFrames::takeFrame(device.in, at, frame, 16 * 1024 * 1024);
        if (taken == WebSocketFrames::Take::incomplete) break;
        // Servers must send unmasked frames, so a masked one ends the connection, as does one over
        // 16 MiB.
        if (taken == WebSocketFrames::Take::tooLarge || frame.masked) return fail(device);
        const int opcode = frame.opcode;
        const std::string& payload = frame.payload;
        if (opcode == 0x8) return fail(device);
        // A ping is answered with a pong that carries the same payload, as the protocol demands.
        if (opcode == 0x9) {
            appendFrame(device.out, 0xA, payload);
            flush(device);
        } else if (opcode == 0x1 || opcode == 0x0) {
            // A text frame or a continuation: pieces are collected until one has the final flag,
            // and only then is the message looked at.
            device.message += payload;
            if (frame.fin) {
                onDeviceMessage(device, device.message);
                device.message.clear();
            }
        }
    }
    device.in.erase(0, at);
}

void Worker::onDeviceMessage(Device& device, const std::string& text)
{
    // Messages are searched as text, not parsed, so the markers match only JSON written without
    // spaces after the colons.
    if (text.find(R"("event":"broadcast")") != std::string::npos) {
        const int64_t sent = numberAfter(text, R"("t":)");
        // A message sent at 5000000 and received at 5012500 gives 12.5 ms.
        if (m_measuring && sent > 0) m_broadcastMs.push_back(float(monotonicMicros() - sent) / 1000.0f);
    } else if (text.find(R"("event":"postgres_changes")") != std::string::npos) {
        // pumpInserts() puts the send time right behind this prefix in the row's content.
        const int64_t sent = numberAfter(text, "ENC2:");
        if (m_measuring && sent > 0) m_insertMs.push_back(float(monotonicMicros() - sent) / 1000.0f);
    } else if (!device.joined && text.find(R"("event":"phx_reply")") != std::string::npos
               && text.find(R"("ref":"1")") != std::string::npos) {
        if (text.find(R"("status":"ok")") == std::string::npos) {
            std::fprintf(stderr, "bench_load worker: join refused: %.300s\n", text.c_str());
            return fail(device);
        }
        device.joined = true;
        ++m_joined;
    }
}

// Serves for the first opening too, when fd is still -1. Buffers are cleared, so an unfinished
// request is not sent again.
void Worker::reopenLane(HttpLane& lane)
{
    if (lane.fd >= 0) {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, lane.fd, nullptr);
        close(lane.fd);
    }
    lane.in.clear();
    lane.out.clear();
    lane.busy = false;
    lane.connected = false;
    // Matches the EPOLLOUT watch set below, so that the first flush() with nothing to send
    // switches it off.
    lane.wantOut = true;
    lane.fd = connectLoopback(lane.port);
    if (lane.fd >= 0) watch(lane, EPOLLIN | EPOLLOUT);
}

void Worker::onHttpReadable(HttpLane& lane)
{
    char chunk[16384];
    for (;;) {
        const ssize_t got = recv(lane.fd, chunk, sizeof chunk, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            // An idle connection may be closed by the server without harm; only one with a request
            // under way loses an insert.
            if (lane.busy) ++m_insertsFailed;
            return reopenLane(lane);
        }
        if (got < 0) break;
        lane.in.append(chunk, size_t(got));
    }
    const size_t end = lane.in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    const int64_t length = numberAfter(lane.in.substr(0, end), "Content-Length: ");
    // Waits for the whole body: with the blank line at 100 and a length of 20, 124 bytes must be
    // there.
    if (length < 0 || lane.in.size() < end + 4 + size_t(length)) return;
    const bool created = lane.in.compare(0, 12, "HTTP/1.1 201") == 0;
    if (created) {
        ++m_insertsDone;
    } else {
        ++m_insertsFailed;
        // Prints the first three refusals only, so a server that rejects everything does not flood
        // the terminal.
        if (m_insertsFailed <= 3) std::fprintf(stderr, "bench_load worker: insert refused: %.300s\n", lane.in.c_str());
    }
    const bool closing = lane.in.substr(0, end).find("Connection: close") != std::string::npos;
    lane.in.erase(0, end + 4 + size_t(length));
    lane.busy = false;
    if (closing) reopenLane(lane);
}

void Worker::pumpInserts()
{
    for (HttpLane& lane : m_lanes) {
        if (m_waiting.empty()) return;
        if (lane.busy || !lane.connected || lane.fd < 0) continue;
        // Takes the oldest insert waiting for this lane's port, so a row goes to the same port as
        // the broadcast it belongs to.
        auto next = std::find_if(m_waiting.begin(), m_waiting.end(), [&](const Insert& i) { return i.port == lane.port; });
        if (next == m_waiting.end()) continue;
        // Copied, because erasing from the deque invalidates the iterator.
        const Insert insert = *next;
        m_waiting.erase(next);
        const auto& account = m_config.accounts[insert.account];
        const std::string body = R"({"content":"ENC2:)" + std::to_string(insert.sentUs) + ':' + m_sealed
                                 + R"(","content_type":"text/plain","device_source":"bench"})";
        lane.out += "POST /rest/v1/clipboard HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Prefer: return=minimal\r\napikey: "
                    + m_config.apiKey + "\r\nAuthorization: Bearer " + account.token
                    + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        lane.busy = true;
        flush(lane);
    }
}

void Worker::fire(Device& device, int64_t now)
{
    if (!device.joined) return;
    const auto& account = m_config.accounts[device.account];
    // The same time serves as payload "t", as message reference and, if drawn, as the insert's
    // send time.
    const std::string t = std::to_string(now);
    sendText(device, R"({"topic":"realtime:clipboard:)" + account.uid
                         + R"(","event":"broadcast","payload":{"type":"broadcast","event":"clipboard",)"
                           R"("payload":{"t":)"
                         + t + R"(,"sealed":")" + m_sealed + R"("}},"ref":")" + t + R"(","join_ref":"1"})");
    ++m_broadcastsSent;
    // With a share of 0.2, about one broadcast in five also brings an insert.
    if (std::uniform_real_distribution<double>(0, 1)(g_random) < m_config.insertShare)
        m_waiting.push_back({device.account, device.port, now});
}

void Worker::poll(int timeoutMs)
{
    epoll_event events[256];
    const int count = epoll_wait(m_epoll, events, 256, timeoutMs);
    for (int i = 0; i < count; ++i) {
        auto* endpoint = static_cast<Endpoint*>(events[i].data.ptr);
        if (endpoint->kind == Endpoint::Kind::Control) {
            char chunk[256];
            const ssize_t got = read(0, chunk, sizeof chunk);
            if (got <= 0) {
                // The coordinator is gone: end at once.
                m_config.seconds = 0;
                // Releases the wait in run(); if the load has not begun, zero seconds leave it no
                // time to send.
                m_go = true;
                // Standard input at its end stays readable and would wake epoll without pause.
                epoll_ctl(m_epoll, EPOLL_CTL_DEL, 0, nullptr);
                continue;
            }
            // Collected across reads, since "go" and its newline may arrive separately.
            m_control.in.append(chunk, size_t(got));
            if (m_control.in.find("go\n") != std::string::npos) m_go = true;
            continue;
        }
        if (events[i].events & EPOLLOUT) {
            endpoint->connected = true;
            flush(*endpoint);
        }
        // Errors and hang-ups go to the read handlers too, where recv() reports the cause and the
        // connection is closed or reopened.
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            if (endpoint->kind == Endpoint::Kind::Device) {
                auto& device = static_cast<Device&>(*endpoint);
                if (!device.gone) onDeviceReadable(device);
            } else {
                onHttpReadable(static_cast<HttpLane&>(*endpoint));
            }
        }
    }
    // Runs after the events, so lanes freed in this batch take waiting inserts at once.
    pumpInserts();
    const int64_t now = monotonicMicros();
    for (Device& device : m_devices) {
        if (device.joined && now >= device.nextHeartbeat) {
            device.nextHeartbeat = now + heartbeatSeconds * 1000000LL;
            sendText(device, R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"hb"})");
        }
    }
}

int Worker::run()
{
    raiseFileLimit();
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_control.fd = 0;
    epoll_event control{};
    control.events = EPOLLIN;
    control.data.ptr = &m_control;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, 0, &control);

    // Devices, connected a few hundred at a time.
    const size_t deviceCount = m_config.accounts.size() * 2;
    for (size_t d = 0; d < deviceCount; ++d) {
        Device& device = m_devices.emplace_back();
        device.kind = Endpoint::Kind::Device;
        // Devices 0 and 1 share account 0, devices 2 and 3 account 1. With two ports the remainder
        // below puts the two on different ports, so their broadcasts have to cross between them.
        device.account = d / 2;
        device.port = m_config.ports[d % m_config.ports.size()];
        // A random first heartbeat within 25 s keeps the devices from all sending theirs together.
        device.nextHeartbeat = monotonicMicros() + int64_t(g_random() % (heartbeatSeconds * 1000)) * 1000;
        device.fd = connectLoopback(device.port);
        if (device.fd < 0) {
            std::fprintf(stderr, "bench_load worker: cannot connect: %s\n", std::strerror(errno));
            device.gone = true;
            continue;
        }
        device.out = "GET /realtime/v1/websocket?apikey=" + m_config.apiKey
                     + "&vsn=1.0.0 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        device.wantOut = true;
        watch(device, EPOLLIN | EPOLLOUT);
        // After device 199, 399 and so on, waits until all but about a hundred have joined (99 at
        // d = 199), for 30 s at most, so the servers do not face all handshakes at once.
        if (d % 200 == 199) {
            const int64_t until = monotonicMicros() + 30000000;
            while (m_joined < int(d) - 100 && monotonicMicros() < until) poll(20);
        }
    }
    const int64_t joinDeadline = monotonicMicros() + 120000000;
    while (m_joined + int(m_droppedDevices) < int(deviceCount) && monotonicMicros() < joinDeadline) poll(20);
    std::printf("joined %d\n", m_joined);
    // Output to a pipe is fully buffered, so without the flush the coordinator would not see this
    // line in time.
    std::fflush(stdout);

    for (uint16_t port : m_config.ports) {
        for (int i = 0; i < m_config.httpConnections; ++i) {
            HttpLane& lane = m_lanes.emplace_back();
            lane.kind = Endpoint::Kind::Http;
            lane.port = port;
            reopenLane(lane);
        }
    }
    while (!m_go) poll(100);

    // The load: every device fires once per interval, at its own offset.
    const int64_t intervalUs = int64_t(m_config.interval * 1e6);
    std::vector<std::pair<int64_t, Device*>> schedule;
    const int64_t start = monotonicMicros();
    // Spreads the first broadcasts evenly at random over one interval. The interval must not be
    // zero, as it is the divisor here.
    for (Device& device : m_devices) schedule.emplace_back(start + int64_t(g_random() % uint64_t(intervalUs)), &device);
    std::sort(schedule.begin(), schedule.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const int64_t end = start + int64_t(m_config.seconds * 1e6);
    size_t next = 0;
    int64_t round = 0;
    m_measuring = true;
    while (!schedule.empty() && monotonicMicros() < end) {
        int64_t now = monotonicMicros();
        // Due times come from the start, not from the last send: offset 0.3 s at an interval of 1
        // s is due at 0.3, 1.3 and 2.3 s. After a delay everything overdue is sent at once, so a
        // slow server does not lower the load.
        while (now >= schedule[next].first + round * intervalUs) {
            fire(*schedule[next].second, now);
            if (++next == schedule.size()) {
                next = 0;
                ++round;
            }
        }
        const int64_t wait = schedule[next].first + round * intervalUs - now;
        // Microseconds to milliseconds, at most 5: 3400 becomes 3, and a longer wait is taken in
        // steps so that the end time is checked often.
        poll(int(std::clamp<int64_t>(wait / 1000, 0, 5)));
    }
    // Late deliveries of what was sent still count, for a moment.
    const int64_t drain = monotonicMicros() + 2000000;
    while (monotonicMicros() < drain) poll(20);
    // Cleared only after the drain, during which onDeviceMessage() still records samples.
    m_measuring = false;

    std::printf("held %d sent %lld done %lld failed %lld dropped %lld\n", m_joined,
                static_cast<long long>(m_broadcastsSent), static_cast<long long>(m_insertsDone),
                static_cast<long long>(m_insertsFailed), static_cast<long long>(m_droppedDevices));
    // Two lines of latencies in milliseconds, "b" for broadcasts and "i" for inserts, closed by
    // "end"; with no samples the letter stands alone.
    std::string values = "b";
    for (float ms : m_broadcastMs) values += ' ' + std::to_string(ms);
    values += "\ni";
    for (float ms : m_insertMs) values += ' ' + std::to_string(ms);
    values += "\nend\n";
    std::fwrite(values.data(), 1, values.size(), stdout);
    std::fflush(stdout);
    for (Device& device : m_devices) {
        // fail() has closed the others, and their descriptor numbers may have been reused since.
        if (!device.gone) close(device.fd);
    }
    return 0;
}

} // namespace

// Returns 2 if the setup cannot be read, before any connection is made; otherwise it returns what
// run() gives.
int runLoadWorker()
{
    LoadWorkerConfig config;
    if (!readConfig(config)) {
        std::fprintf(stderr, "bench_load worker: unreadable setup\n");
        return 2;
    }
    return Worker(std::move(config)).run();
}
