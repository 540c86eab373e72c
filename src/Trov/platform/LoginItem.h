#pragma once

#include <QString>

// Launch at login through an XDG autostart entry (~/.config/autostart/trov.desktop).
namespace LoginItem {

QString autostartFile();
bool isEnabled();
// Creates or removes the entry as needed; returns whether it is now enabled.
// Failures go to the local log.
bool setEnabled(bool enabled);

} // namespace LoginItem
