#pragma once

#include <QByteArray>
#include <QString>

// Tokens of the compositor's xdg-activation protocol, which let a window take the focus from
// another client's (a program started by the desktop hands its token to the window it wakes).
namespace WaylandActivation {

// Asks the compositor at `display` (empty: $WAYLAND_DISPLAY) for a token for the application
// `appId`, over a connection of its own; empty when it offers no such protocol or does not answer.
QByteArray requestToken(const QByteArray& display, const QString& appId);

} // namespace WaylandActivation
