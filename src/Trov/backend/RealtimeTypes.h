#pragma once

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <optional>

enum class RealtimeSocketStatus { disconnected, connecting, connected };
enum class RealtimeChannelStatus { unsubscribed, subscribing, subscribed, unsubscribing };

QString statusName(RealtimeSocketStatus status);
QString statusName(RealtimeChannelStatus status);

struct RealtimeOptions {
    std::chrono::milliseconds heartbeatInterval{25000};
    std::chrono::milliseconds reconnectDelay{7000};
    std::chrono::milliseconds timeout{10000};
    int maxRetryAttempts = 5;
    bool connectOnSubscribe = true;
};

struct RealtimeChannelConfig {
    bool isPrivate = false;
    bool broadcastSelf = false;
    bool broadcastAck = false;
};

// Why a subscription or a push did not succeed.
struct RealtimeError {
    enum class Kind { rejected, timedOut, notConnected, closed };
    Kind kind = Kind::rejected;
    QString message; // the server's reason for `rejected`
};
QString describe(const RealtimeError& error);

// One frame of the realtime socket as the client reads it.
struct RealtimeFrame {
    QString topic;
    QString event;
    QString ref; // empty when the frame has none
    QJsonObject payload;
};
// Nothing unless `text` is a JSON object with a non-empty topic and event.
std::optional<RealtimeFrame> parseRealtimeFrame(const QString& text);
