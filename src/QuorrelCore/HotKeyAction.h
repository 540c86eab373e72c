#pragma once

#include <QString>

#include <array>
#include <optional>

// The actions a global shortcut can trigger.
enum class HotKeyAction { pasteMenu, showMain, clearHistory, plainPaste };

inline constexpr std::array<HotKeyAction, 4> allHotKeyActions{HotKeyAction::pasteMenu, HotKeyAction::showMain,
                                                              HotKeyAction::clearHistory, HotKeyAction::plainPaste};

struct HotKeyBinding {
    quint32 keyCode = 0;
    quint32 modifiers = 0;
    bool operator==(const HotKeyBinding&) const = default;
};

// Modifier masks and key codes as stored in config.json (the Carbon values).
inline constexpr quint32 carbonCommandModifier = 0x100;
inline constexpr quint32 carbonShiftModifier = 0x200;
inline constexpr quint32 carbonOptionModifier = 0x800;
inline constexpr quint32 carbonControlModifier = 0x1000;
inline constexpr quint32 carbonKeyCodeV = 9;
inline constexpr quint32 carbonKeyCodeEscape = 53;

// "pasteMenu", "showMain", "clearHistory", "plainPaste".
QString hotKeyActionName(HotKeyAction action);
std::optional<HotKeyAction> hotKeyActionFromName(const QString& name);
// The action's position plus one: the identifier a registered shortcut is known by.
quint32 carbonEventID(HotKeyAction action);
std::optional<HotKeyAction> hotKeyActionFromCarbonEventID(quint32 id);

// The stored form shown with symbols and no separators, e.g. "⇧⌘V".
QString shortcutDisplayString(quint32 keyCode, quint32 modifiers);
// The form shown on Linux desktops, e.g. "Shift+Super+V" (order Ctrl, Alt, Shift, Super).
QString shortcutLinuxDisplayString(quint32 keyCode, quint32 modifiers);
// The label of one key code: "V", "⏎", "F5", or "Key" + the code for codes without a label.
QString shortcutKeyLabel(quint32 keyCode);
