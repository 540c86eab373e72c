#pragma once

#include "platform/ActiveWindow.h"

#include <QtGlobal>

struct xcb_connection_t;

// _NET_ACTIVE_WINDOW of the root window, then its _GTK_APPLICATION_ID, else the class
// part of WM_CLASS.
class X11ActiveWindow final : public ActiveWindow {
public:
    X11ActiveWindow();
    std::optional<QString> applicationId() const override;

private:
    quint32 atom(const char* name) const;

    xcb_connection_t* m_connection = nullptr;
    quint32 m_root = 0;
    quint32 m_netActiveWindow = 0;
    quint32 m_gtkApplicationId = 0;
};
