#pragma once

#include <QtGlobal>

struct xcb_connection_t;

// The X connection Qt's xcb platform plug-in uses; null on other platforms (offscreen).
namespace X11Connection {
xcb_connection_t* connection();
quint32 rootWindow();
} // namespace X11Connection
