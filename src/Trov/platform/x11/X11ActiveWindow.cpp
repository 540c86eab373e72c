/*
 * Names the application that has the focus by asking the X server on the shared connection. The
 * constructor looks up the atoms once; each query then reads the active window from the root and
 * tries that window's properties in turn. Every request blocks until its reply, and a missing
 * reply counts as no answer.
 */
#include "X11ActiveWindow.h"

#include "platform/x11/X11Connection.h"

#include <QByteArrayList>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace {

template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

// xcb replies are allocated with malloc and belong to the caller, hence free as the deleter.
template <typename Reply>
ReplyPtr<Reply> owned(Reply* reply)
{
    return ReplyPtr<Reply>(reply, &std::free);
}

} // namespace

X11ActiveWindow::X11ActiveWindow()
    : m_connection(X11Connection::connection())
    , m_root(X11Connection::rootWindow())
{
    if (!m_connection) return;
    m_netActiveWindow = atom("_NET_ACTIVE_WINDOW");
    m_gtkApplicationId = atom("_GTK_APPLICATION_ID");
}

quint32 X11ActiveWindow::atom(const char* name) const
{
    // The 0 lets the server create the atom if it does not exist yet, so the stored value stays
    // valid when a window manager starts later.
    auto reply =
        owned(xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, qstrlen(name), name), nullptr));
    return reply ? reply->atom : XCB_ATOM_NONE;
}

std::optional<QString> X11ActiveWindow::applicationId() const
{
    if (!m_connection || !m_netActiveWindow) return std::nullopt;
    auto active = owned(xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, m_root, m_netActiveWindow, XCB_ATOM_ANY, 0, 1), nullptr));
    if (!active || xcb_get_property_value_length(active.get()) < int(sizeof(xcb_window_t))) return std::nullopt;
    const xcb_window_t window = *static_cast<const xcb_window_t*>(xcb_get_property_value(active.get()));
    if (window == XCB_WINDOW_NONE) return std::nullopt;

    // Lengths are requested in 32-bit units, so 256 allows up to 1024 bytes. A failed request or
    // empty value falls through to WM_CLASS.
    auto gtkId = owned(xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, window, m_gtkApplicationId, XCB_ATOM_ANY, 0, 256), nullptr));
    if (gtkId && xcb_get_property_value_length(gtkId.get()) > 0) {
        const QString id = QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(gtkId.get())),
                                             xcb_get_property_value_length(gtkId.get()));
        if (!id.isEmpty()) return id;
    }

    // WM_CLASS holds two NUL-terminated strings: instance, then class.
    auto wmClass = owned(xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_ANY, 0, 256), nullptr));
    if (!wmClass) return std::nullopt;
    const QByteArray value(static_cast<const char*>(xcb_get_property_value(wmClass.get())),
                           xcb_get_property_value_length(wmClass.get()));
    // For example, "xterm\0XTerm\0" splits into "xterm", "XTerm" and an empty part, and index 1 is
    // the class.
    const QList<QByteArray> parts = value.split('\0');
    if (parts.size() < 2 || parts[1].isEmpty()) return std::nullopt;
    return QString::fromLocal8Bit(parts[1]);
}
