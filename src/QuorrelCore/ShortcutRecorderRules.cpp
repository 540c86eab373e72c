/*
 * Sorts one key press into cancel, ignore or a binding, testing Escape first so that no modifier
 * can turn it into a shortcut.
 */
#include "ShortcutRecorderRules.h"

ShortcutRecorderRules::Decision ShortcutRecorderRules::decide(quint32 keyCode, quint32 modifiers)
{
    if (keyCode == carbonKeyCodeEscape) return Cancel{};
    const quint32 mask =
        modifiers & (carbonCommandModifier | carbonShiftModifier | carbonOptionModifier | carbonControlModifier);
    if (!(mask & (carbonCommandModifier | carbonOptionModifier | carbonControlModifier))) return Ignore{};
    return HotKeyBinding{keyCode, mask};
}
