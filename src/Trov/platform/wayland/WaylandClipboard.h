#pragma once

#include "platform/Clipboard.h"

#include <memory>

class WaylandSession;

// The seat's regular clipboard (never the primary selection) through the compositor's
// data-control protocol: every change is seen without focus, reads run on the session's worker,
// and Trov's own content is served from there until another owner replaces it.
class WaylandClipboard final : public Clipboard {
    Q_OBJECT
public:
    explicit WaylandClipboard(WaylandSession& session, QObject* parent = nullptr);

    quint64 changeCount() const override { return m_changeCount; }
    bool announcesChanges() const override { return true; }
    QCoro::Task<ClipboardContent> read(ClipboardPurpose purpose) override;
    void setMimeData(QMimeData* data) override;

private:
    void announce();

    WaylandSession& m_session;
    quint64 m_changeCount = 0;
    // What Trov put on the clipboard, while it is still there; read here, not through the compositor.
    std::shared_ptr<const QMimeData> m_own;
    // An emptying of the clipboard Trov asked for, whose announcement is still to come.
    bool m_clearing = false;
};
