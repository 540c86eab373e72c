/*
 * Connects stored key bindings to the platform's global shortcuts and passes presses to a single
 * handler. m_registered mirrors what the platform accepted and is used both to filter presses and
 * to detect duplicates.
 */
#include "HotKeyRegistry.h"

#include "settings/Config.h"
#include "platform/GlobalShortcuts.h"

HotKeyRegistry::HotKeyRegistry(const Config& config, GlobalShortcuts& shortcuts, Handler handler, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_shortcuts(shortcuts)
    , m_handler(std::move(handler))
{
    connect(&m_shortcuts, &GlobalShortcuts::pressed, this, [this](quint32 id) {
        const auto action = hotKeyActionFromCarbonEventID(id);
        // A queued press can arrive after its shortcut was unregistered; the lookup drops it.
        if (action && m_registered.contains(id) && m_handler) m_handler(*action);
    });
}

void HotKeyRegistry::unregister(HotKeyAction action)
{
    if (m_registered.remove(carbonEventID(action))) m_shortcuts.unregisterShortcut(carbonEventID(action));
}

void HotKeyRegistry::applyHotKeyBindings()
{
    for (const HotKeyAction action : allHotKeyActions) {
        const auto binding = m_config.hotKeyBinding(action);
        // The old binding goes first, so that an action is not compared with its own previous
        // combination and a cleared one ends up unregistered.
        unregister(action);
        if (!binding) continue;
        bool taken = false;
        for (const HotKeyBinding& other : std::as_const(m_registered)) taken = taken || other == *binding;
        if (taken) continue;
        if (m_shortcuts.registerShortcut(carbonEventID(action), *binding))
            m_registered.insert(carbonEventID(action), *binding);
    }
}
