/*
 * Borrows the xcb connection Qt already holds and finds the root window of its first screen,
 * answering null or 0 when there is none.
 */
#include "X11Connection.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

xcb_connection_t* X11Connection::connection()
{
    const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

quint32 X11Connection::rootWindow()
{
    xcb_connection_t* c = connection();
    if (!c) return 0;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    return screen ? screen->root : 0;
}
