/*
 * Translates between channel frames and Message or UserBroadcast values, keeping no state. Text
 * frames are JSON, an object in V1 and an array in V2, and both decode into the same Message.
 * Binary broadcasts have different layouts in the two directions, so encodeUserBroadcast() output
 * is not input for decodeUserBroadcastPush(). A frame that does not fit decodes to nullopt, never
 * to a half-filled value.
 */
#include "PhoenixCodec.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace PhoenixCodec {

static bool isRef(const QJsonValue& value) { return value.isNull() || value.isString() || value.isUndefined(); }

// Turns a missing reference into null, so a decoded Message holds only a string or null.
static QJsonValue normalRef(const QJsonValue& value)
{
    return value.isUndefined() ? QJsonValue(QJsonValue::Null) : value;
}

std::optional<Message> decodeText(Version version, const QByteArray& frame)
{
    const QJsonDocument document = QJsonDocument::fromJson(frame);
    Message message;
    if (version == Version::V1) {
        if (!document.isObject()) return std::nullopt;
        const QJsonObject object = document.object();
        const QJsonValue topic = object.value(QStringLiteral("topic"));
        const QJsonValue event = object.value(QStringLiteral("event"));
        const QJsonValue payload = object.value(QStringLiteral("payload"));
        // The "ref" key must be present, even if its value is null, whereas "join_ref" may be left
        // out.
        if (!topic.isString() || !event.isString() || !payload.isObject() || !object.contains(QStringLiteral("ref")))
            return std::nullopt;
        message.joinRef = normalRef(object.value(QStringLiteral("join_ref")));
        message.ref = normalRef(object.value(QStringLiteral("ref")));
        if (!isRef(message.joinRef) || !isRef(message.ref)) return std::nullopt;
        message.topic = topic.toString();
        message.event = event.toString();
        message.payload = payload.toObject();
        return message;
    }
    if (!document.isArray()) return std::nullopt;
    const QJsonArray array = document.array();
    if (array.size() != 5 || !isRef(array[0]) || !isRef(array[1]) || !array[2].isString() || !array[3].isString()
        || !array[4].isObject())
        return std::nullopt;
    message.joinRef = array[0];
    message.ref = array[1];
    message.topic = array[2].toString();
    message.event = array[3].toString();
    message.payload = array[4].toObject();
    return message;
}

// V1 frames leave out joinRef; V2 frames carry it as the first element.
QByteArray encodeText(Version version, const Message& message)
{
    if (version == Version::V1) {
        const QJsonObject object{{QStringLiteral("event"), message.event},
                                 {QStringLiteral("payload"), message.payload},
                                 {QStringLiteral("ref"), message.ref},
                                 {QStringLiteral("topic"), message.topic}};
        return QJsonDocument(object).toJson(QJsonDocument::Compact);
    }
    const QJsonArray array{message.joinRef, message.ref, message.topic, message.event, message.payload};
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// Byte 0 is the kind, bytes 1 to 5 the lengths of joinRef, ref, topic, event and metadata, and
// byte 6 the encoding. The pieces follow in that order and the rest is payload. Lengths 1, 1, 4, 3
// and 0 fill bytes 7 to 15, so the payload starts at 16.
std::optional<UserBroadcast> decodeUserBroadcastPush(const QByteArray& frame)
{
    constexpr int header = 7;
    if (frame.size() < header || quint8(frame[0]) != 3) return std::nullopt;
    // char may be signed, in which case a length of 200 would read as -56 without the cast.
    const int lengths[5] = {quint8(frame[1]), quint8(frame[2]), quint8(frame[3]), quint8(frame[4]), quint8(frame[5])};
    UserBroadcast broadcast;
    broadcast.encoding = quint8(frame[6]);
    qsizetype offset = header;
    QByteArray pieces[5];
    for (int i = 0; i < 5; ++i) {
        // mid() quietly returns less when the frame is too short, so the length is checked first.
        if (offset + lengths[i] > frame.size()) return std::nullopt;
        pieces[i] = frame.mid(offset, lengths[i]);
        offset += lengths[i];
    }
    broadcast.joinRef = QString::fromUtf8(pieces[0]);
    broadcast.ref = QString::fromUtf8(pieces[1]);
    broadcast.topic = QString::fromUtf8(pieces[2]);
    broadcast.event = QString::fromUtf8(pieces[3]);
    broadcast.metadata = pieces[4];
    broadcast.payload = frame.mid(offset);
    if (broadcast.encoding > 1) return std::nullopt;
    return broadcast;
}

QByteArray encodeUserBroadcast(const UserBroadcast& broadcast)
{
    // Each length travels in one byte, so these fields are cut to 255, counted in UTF-8 bytes and
    // not in characters. The payload has no length field and is not cut.
    const QByteArray topic = broadcast.topic.toUtf8().left(255);
    const QByteArray event = broadcast.event.toUtf8().left(255);
    const QByteArray metadata = broadcast.metadata.left(255);
    QByteArray frame;
    // The five header bytes are the kind, three lengths and the encoding; joinRef and ref are not
    // sent in this direction.
    frame.reserve(5 + topic.size() + event.size() + metadata.size() + broadcast.payload.size());
    frame.append(char(4));
    frame.append(char(topic.size()));
    frame.append(char(event.size()));
    frame.append(char(metadata.size()));
    frame.append(char(broadcast.encoding));
    frame += topic;
    frame += event;
    frame += metadata;
    frame += broadcast.payload;
    return frame;
}

} // namespace PhoenixCodec
