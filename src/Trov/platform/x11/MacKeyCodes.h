#pragma once

#include <QtGlobal>
#include <qnamespace.h>

#include <optional>

// Translation between the key codes stored in config.json (macOS virtual key codes of the
// ANSI layout) and X keysyms (the unshifted symbol of the key: lower-case letters).
namespace MacKeyCodes {

std::optional<quint32> keySym(quint32 macKeyCode);
std::optional<quint32> fromKeySym(quint32 keySym);
// For key events that carry no X key code (offscreen), from Qt's key value.
std::optional<quint32> fromQtKey(int qtKey);

// X modifier masks for Carbon masks: Command → Super (Mod4), Control → Ctrl, Option → Alt
// (Mod1), Shift → Shift.
quint16 xModifiers(quint32 carbonModifiers);
// Carbon mask for Qt's keyboard modifiers (Meta is the Super key on X11).
quint32 carbonModifiers(Qt::KeyboardModifiers modifiers);

} // namespace MacKeyCodes
