#pragma once

#include <QString>

#include <array>

// The actions a global shortcut can trigger.
enum class HotKeyAction { pasteMenu, showMain, clearHistory, plainPaste };

inline constexpr std::array<HotKeyAction, 4> allHotKeyActions{
    HotKeyAction::pasteMenu, HotKeyAction::showMain, HotKeyAction::clearHistory, HotKeyAction::plainPaste};

struct HotKeyBinding {
    quint32 keyCode = 0;
    quint32 modifiers = 0;
    bool operator==(const HotKeyBinding&) const = default;
};
