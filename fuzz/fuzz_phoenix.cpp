// Phoenix frames: the server's codec (text frames of protocol 1.0.0 and 2.0.0, binary user
// broadcasts) and the client's reading of the frames it receives.
// First byte: 0 text frame 1.0.0, 1 text frame 2.0.0, 2 binary broadcast push, 3 frame to the client.

#include "FuzzSupport.h"

#include "PhoenixCodec.h"
#include "backend/RealtimeTypes.h"

namespace {

using namespace PhoenixCodec;

void textFrame(Version version, const QByteArray& frame)
{
    const auto message = decodeText(version, frame);
    if (!message) return;
    // Replies carry the topic, refs and payload of what they answer.
    const auto again = decodeText(version, encodeText(version, *message));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->topic == message->topic && again->event == message->event);
    FUZZ_CHECK(again->ref == message->ref && again->payload == message->payload);
    if (version == Version::V2) FUZZ_CHECK(again->joinRef == message->joinRef);
}

void broadcastPush(const QByteArray& frame)
{
    const auto broadcast = decodeUserBroadcastPush(frame);
    if (!broadcast) return;
    FUZZ_CHECK(broadcast->encoding <= 1);
    FUZZ_CHECK(broadcast->payload.size() <= frame.size() - 7);
    const QByteArray out = encodeUserBroadcast(*broadcast);
    FUZZ_CHECK(out.size() >= 5 && out[0] == 4);
    FUZZ_CHECK(5 + quint8(out[1]) + quint8(out[2]) + quint8(out[3]) + broadcast->payload.size() == out.size());
}

void clientFrame(const QByteArray& frame)
{
    const auto parsed = parseRealtimeFrame(QString::fromUtf8(frame));
    if (parsed) FUZZ_CHECK(!parsed->topic.isEmpty() && !parsed->event.isEmpty());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::quietMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto [selector, rest] = Fuzz::select(data, size, 4);
    switch (selector) {
    case 0: textFrame(Version::V1, rest); break;
    case 1: textFrame(Version::V2, rest); break;
    case 2: broadcastPush(rest); break;
    case 3: clientFrame(rest); break;
    }
    return 0;
}
