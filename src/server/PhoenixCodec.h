#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <optional>

// Frames of the Phoenix channel protocol in its two versions: "1.0.0" text
// frames carry JSON objects; "2.0.0" text frames carry JSON arrays
// [join_ref, ref, topic, event, payload] and user broadcasts may travel as
// binary frames (kind 3 from the client, kind 4 to the client).
namespace PhoenixCodec {

enum class Version { V1, V2 };

struct Message {
    QJsonValue joinRef = QJsonValue::Null; // string or null
    QJsonValue ref = QJsonValue::Null;     // string or null
    QString topic;
    QString event;
    QJsonObject payload;
};

// A user broadcast in binary form.
struct UserBroadcast {
    QString joinRef;
    QString ref;
    QString topic;
    QString event;
    QByteArray metadata;
    quint8 encoding = 1; // 0 binary, 1 JSON
    QByteArray payload;
};

std::optional<Message> decodeText(Version version, const QByteArray& frame);
QByteArray encodeText(Version version, const Message& message);

std::optional<UserBroadcast> decodeUserBroadcastPush(const QByteArray& frame); // kind 3
QByteArray encodeUserBroadcast(const UserBroadcast& broadcast);                // kind 4

} // namespace PhoenixCodec
