#pragma once

#include "QuorrelCore/HotKeyAction.h"

#include <QObject>

// System-wide key combinations. Bindings use the stored form (macOS key codes and Carbon
// masks); implementations translate them. Presses are reported on the main thread.
class GlobalShortcuts : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // False when the combination cannot be taken (unknown key, owned by another program).
    [[nodiscard]] virtual bool registerShortcut(quint32 id, HotKeyBinding binding) = 0;
    virtual void unregisterShortcut(quint32 id) = 0;
    // The press handler is installed exactly while at least one shortcut is registered.
    virtual bool isPressHandlerInstalled() const = 0;

Q_SIGNALS:
    void pressed(quint32 id);
};
