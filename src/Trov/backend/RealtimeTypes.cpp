/*
 * Turns realtime statuses and errors into text, and raw socket text into a checked frame. The
 * functions share no state and answer unusable input with a null string or an empty optional.
 */
#include "backend/RealtimeTypes.h"

#include <QJsonDocument>

QString statusName(RealtimeSocketStatus status)
{
    switch (status) {
    case RealtimeSocketStatus::disconnected: return QStringLiteral("disconnected");
    case RealtimeSocketStatus::connecting: return QStringLiteral("connecting");
    case RealtimeSocketStatus::connected: return QStringLiteral("connected");
    }
    // Reached only with a value outside the enumerators; the caller then gets a null QString.
    return {};
}

QString statusName(RealtimeChannelStatus status)
{
    switch (status) {
    case RealtimeChannelStatus::unsubscribed: return QStringLiteral("unsubscribed");
    case RealtimeChannelStatus::subscribing: return QStringLiteral("subscribing");
    case RealtimeChannelStatus::subscribed: return QStringLiteral("subscribed");
    case RealtimeChannelStatus::unsubscribing: return QStringLiteral("unsubscribing");
    }
    return {};
}

QString describe(const RealtimeError& error)
{
    switch (error.kind) {
    // Only this kind uses the message; the other texts are fixed.
    case RealtimeError::Kind::rejected: return QStringLiteral("channel join refused: ") + error.message;
    case RealtimeError::Kind::timedOut: return QStringLiteral("realtime request timed out");
    case RealtimeError::Kind::notConnected: return QStringLiteral("realtime socket not connected");
    case RealtimeError::Kind::closed: return QStringLiteral("channel closed");
    }
    return {};
}

std::optional<RealtimeFrame> parseRealtimeFrame(const QString& text)
{
    // Malformed JSON or a top-level array gives an empty object, so topic and event come out empty
    // and the check below rejects the frame. A numeric ref such as 5 reads as empty, because
    // toString() does not convert numbers.
    const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
    RealtimeFrame frame{
        object.value(QStringLiteral("topic")).toString(), object.value(QStringLiteral("event")).toString(),
        object.value(QStringLiteral("ref")).toString(), object.value(QStringLiteral("payload")).toObject()};
    if (frame.topic.isEmpty() || frame.event.isEmpty()) return std::nullopt;
    return frame;
}
