#pragma once

#include <QDateTime>

enum class ClipboardEventKind { sent, received, otp };

// What the sync side tells the tray icon: something was sent, received, or a one-time code copied.
struct ClipboardEvent {
    ClipboardEventKind kind = ClipboardEventKind::sent;
    QDateTime date;

    bool operator==(const ClipboardEvent&) const = default;
};
