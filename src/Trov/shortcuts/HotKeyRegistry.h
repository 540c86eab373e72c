#pragma once

#include "QuorrelCore/HotKeyAction.h"

#include <QHash>
#include <QObject>

#include <functional>

class GlobalShortcuts;

// The registered global shortcuts and where their presses go. Each action is registered with
// its identifier (carbonEventID); a combination already taken by an earlier action stays
// unregistered for the later one.
class Config;
class HotKeyRegistry : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(HotKeyAction)>;

    HotKeyRegistry(const Config& config, GlobalShortcuts& shortcuts, Handler handler, QObject* parent = nullptr);

    // Registers or unregisters every action according to its stored binding.
    void applyHotKeyBindings();
    bool isRegistered(HotKeyAction action) const { return m_registered.contains(carbonEventID(action)); }

private:
    const Config& m_config;
    void unregister(HotKeyAction action);

    GlobalShortcuts& m_shortcuts;
    Handler m_handler;
    QHash<quint32, HotKeyBinding> m_registered;
};
