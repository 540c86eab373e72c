#pragma once

#include "platform/Clipboard.h"

#include <QStringList>

#include <memory>

class ClipboardChannel;

// The seat's regular clipboard (never the primary selection) as a channel that sees every change
// without focus reports it: the compositor's data-control device, or GNOME Shell through Trov's
// extension. Trov's own content is answered from here until another owner replaces it.
class WaylandClipboard final : public Clipboard {
    Q_OBJECT
public:
    explicit WaylandClipboard(ClipboardChannel& channel, QObject* parent = nullptr);

    quint64 changeCount() const override { return m_changeCount; }
    bool announcesChanges() const override { return true; }
    QCoro::Task<ClipboardContent> read(ClipboardPurpose purpose) override;
    void setMimeData(QMimeData* data) override;

private:
    void announce();

    ClipboardChannel& m_channel;
    quint64 m_changeCount = 0;
    QStringList m_imageTypes;
    // What Trov put on the clipboard, while it is still there; read here, not through the channel.
    std::shared_ptr<const QMimeData> m_own;
    // An emptying of the clipboard Trov asked for, whose announcement is still to come.
    bool m_clearing = false;
};
