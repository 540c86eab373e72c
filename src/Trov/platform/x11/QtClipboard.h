#pragma once

#include "platform/Clipboard.h"

// The CLIPBOARD selection of the X server through QClipboard (never PRIMARY).
class QtClipboard final : public Clipboard {
    Q_OBJECT
public:
    explicit QtClipboard(QObject* parent = nullptr);

    quint64 changeCount() const override { return m_changeCount; }
    // On X11, Qt announces changes of other owners only through XFixes selection events.
    bool announcesChanges() const override { return m_announcesChanges; }
    const QMimeData* mimeData() const override;
    void setMimeData(QMimeData* data) override;

private:
    quint64 m_changeCount = 0;
    bool m_announcesChanges;
};
