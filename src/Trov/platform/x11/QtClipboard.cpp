#include "QtClipboard.h"

#include "platform/x11/X11Connection.h"

#include <QClipboard>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {

bool serverHasXFixes()
{
    xcb_connection_t* connection = X11Connection::connection();
    if (!connection) return false;
    static constexpr char name[] = "XFIXES";
    const auto cookie = xcb_query_extension(connection, sizeof(name) - 1, name);
    xcb_query_extension_reply_t* reply = xcb_query_extension_reply(connection, cookie, nullptr);
    const bool present = reply && reply->present;
    free(reply);
    return present;
}

} // namespace

QtClipboard::QtClipboard(QObject* parent)
    : Clipboard(parent)
    , m_announcesChanges(serverHasXFixes())
{
    connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode != QClipboard::Clipboard) return;
        ++m_changeCount;
        Q_EMIT changed();
    });
}

const QMimeData* QtClipboard::mimeData() const { return QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard); }

void QtClipboard::setMimeData(QMimeData* data)
{
    if (data)
        QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    else
        QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
}
