#pragma once

#include "QuorrelCore/HotKeyAction.h"

#include <variant>

// What the shortcut recorder does with one key press.
namespace ShortcutRecorderRules {

struct Cancel { };
struct Ignore { };
using Decision = std::variant<Cancel, Ignore, HotKeyBinding>;

// Escape cancels (with or without modifiers); a press without Command, Option or Control is
// ignored (Shift alone never makes a shortcut); anything else becomes the binding. `modifiers`
// is a Carbon mask; bits other than the four modifiers are dropped.
Decision decide(quint32 keyCode, quint32 modifiers);

} // namespace ShortcutRecorderRules
