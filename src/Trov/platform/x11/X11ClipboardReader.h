#pragma once

#include "platform/Clipboard.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <memory>

// Reads the CLIPBOARD selection through an X connection and a window of its own, blocking the
// calling thread (a worker, never the GUI thread) until the owner has answered, the timeouts ran
// out or `cancelled` was set. Every wait is bounded and every format is read only up to its
// limit, so an owner that never answers, answers late or streams without end costs a few seconds
// of a worker and a few MiB. The window lives as long as the reader: an owner that answers after
// the reader gave up writes to it harmlessly, where a gone window would earn the owner an X error,
// and programs on Xlib's default error handler exit on one. One read at a time.
class X11ClipboardReader {
public:
    struct Timeouts {
        // For each answer of the owner: a converted format, or the next piece of an incremental one.
        std::chrono::milliseconds answer{3000};
        // For the whole read.
        std::chrono::milliseconds total{10000};
    };

    struct Result {
        enum class Outcome { read, cancelled, failed };
        Outcome outcome = Outcome::read;
        QString failure;
        bool owned = false; // somebody owns the clipboard
        // The markers of concealed content on offer, then the data fetched (see ClipboardPurpose),
        // by MIME name.
        QStringList markers;
        QList<QPair<QString, QByteArray>> data;
        QStringList oversized;
    };

    // `display` is the X display name (empty: $DISPLAY). The connection is opened at the first read.
    explicit X11ClipboardReader(QByteArray display);
    ~X11ClipboardReader();
    X11ClipboardReader(const X11ClipboardReader&) = delete;
    X11ClipboardReader& operator=(const X11ClipboardReader&) = delete;

    // `imageTypes` are the MIME types of pictures the program can decode: PNG is taken first, else
    // the first of those the owner lists.
    Result read(ClipboardPurpose purpose, const QStringList& imageTypes, const std::atomic<bool>& cancelled,
                Timeouts timeouts);

private:
    class Connection;
    const QByteArray m_display;
    std::unique_ptr<Connection> m_connection;
};
