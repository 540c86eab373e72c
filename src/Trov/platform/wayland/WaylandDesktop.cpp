#include "WaylandDesktop.h"

#include "platform/wayland/WaylandSession.h"

#include <QGuiApplication>
#include <QTimer>

namespace {

constexpr int releasePollMs = 15;
// Modifiers still held after this long are pressed for good (a stuck key): paste anyway.
constexpr int maximumReleaseTicks = 1000 / releasePollMs;

} // namespace

std::optional<QString> WaylandActiveWindow::applicationId() const { return m_session.activeApplication(); }

WaylandKeyInjector::WaylandKeyInjector(WaylandSession& session, QObject* parent)
    : QObject(parent)
    , m_session(session)
{
    m_session.prepareKeyboard();
}

bool WaylandKeyInjector::isTrusted() const { return m_session.globals().virtualKeyboard && m_session.isConnected(); }

QString WaylandKeyInjector::untrustedMessage() const
{
    return QStringLiteral("This desktop lets no program type: item copied, press Ctrl+V");
}

void WaylandKeyInjector::sendPaste()
{
    m_waitedTicks = 0;
    pressWhenReleased();
}

void WaylandKeyInjector::pressWhenReleased()
{
    if (QGuiApplication::queryKeyboardModifiers() != Qt::NoModifier && ++m_waitedTicks < maximumReleaseTicks) {
        QTimer::singleShot(releasePollMs, this, &WaylandKeyInjector::pressWhenReleased);
        return;
    }
    m_session.sendPaste();
}
