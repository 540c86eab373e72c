#pragma once

// Websocket frames on the wire (RFC 6455), for clients that speak it over a plain socket:
// the load generator's devices and the tests that must control when a client reads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace WebSocketFrames {

// A client's frame: final, masked with `mask` (as clients must).
inline void appendClientFrame(std::string& out, uint8_t opcode, std::string_view payload, uint32_t mask)
{
    out += char(0x80 | opcode);
    const size_t size = payload.size();
    if (size < 126) {
        out += char(0x80 | size);
    } else if (size < 65536) {
        out += char(0x80 | 126);
        out += char(size >> 8);
        out += char(size & 0xff);
    } else {
        out += char(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += char((uint64_t(size) >> shift) & 0xff);
    }
    const char key[4] = {char(mask >> 24), char(mask >> 16), char(mask >> 8), char(mask)};
    out.append(key, 4);
    const size_t start = out.size();
    out += payload;
    for (size_t i = 0; i < size; ++i) out[start + i] = char(out[start + i] ^ key[i % 4]);
}

struct Frame {
    bool fin = false;
    bool masked = false; // a server never masks
    int opcode = 0;
    std::string payload;
};

enum class Take { whole, incomplete, tooLarge };

// The frame that starts at `at` in what was received: when it is whole, fills `frame` and moves
// `at` past it. A frame declaring more than `maxSize` bytes is refused on its header.
inline Take takeFrame(const std::string& in, size_t& at, Frame& frame, uint64_t maxSize = UINT64_MAX)
{
    if (in.size() - at < 2) return Take::incomplete;
    const auto* bytes = reinterpret_cast<const unsigned char*>(in.data() + at);
    uint64_t size = bytes[1] & 0x7f;
    size_t header = 2;
    if (size == 126) {
        if (in.size() - at < 4) return Take::incomplete;
        size = (uint64_t(bytes[2]) << 8) | bytes[3];
        header = 4;
    } else if (size == 127) {
        if (in.size() - at < 10) return Take::incomplete;
        size = 0;
        for (int i = 0; i < 8; ++i) size = (size << 8) | bytes[2 + i];
        header = 10;
    }
    if (size > maxSize) return Take::tooLarge;
    if (in.size() - at - header < size) return Take::incomplete;
    frame = Frame{(bytes[0] & 0x80) != 0, (bytes[1] & 0x80) != 0, bytes[0] & 0x0f, in.substr(at + header, size)};
    at += header + size;
    return Take::whole;
}

} // namespace WebSocketFrames
