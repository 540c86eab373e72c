#pragma once

#include <QObject>

class QMimeData;

// The system clipboard with a change counter that rises on every change of owner or
// content, our own writes included (each counts once).
class Clipboard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual quint64 changeCount() const = 0;
    // True when every change is announced through changed(), so nobody needs to poll.
    virtual bool announcesChanges() const = 0;
    // The current content; null when there is none. Valid until the next change.
    virtual const QMimeData* mimeData() const = 0;
    // Replaces the content (takes ownership); null empties the clipboard.
    virtual void setMimeData(QMimeData* data) = 0;

Q_SIGNALS:
    // Emitted after the counter has risen.
    void changed();
};
