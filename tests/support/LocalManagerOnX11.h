#pragma once

#include "LocalManager.h"
#include "platform/x11/QtClipboard.h"
#include "platform/x11/X11ActiveWindow.h"

// The real X clipboard of the test session.
struct X11Desktop {
    QtClipboard clipboard;
    X11ActiveWindow activeWindow;
};

using LocalManagerOnX11 = LocalManager<X11Desktop>;
