#pragma once

#include <QtGlobal>

#include <optional>

// The keyboard map of the X server.
namespace X11KeyboardLayout {
// The stored key code of the key with this X key code (by its unshifted symbol).
std::optional<quint32> macKeyCode(quint32 xKeyCode);
} // namespace X11KeyboardLayout
