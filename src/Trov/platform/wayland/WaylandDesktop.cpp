#include "WaylandDesktop.h"

#include "diag/LogCategories.h"
#include "platform/wayland/WaylandSession.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QTimer>

namespace {

constexpr int releasePollMs = 15;
// Modifiers still held after this long are pressed for good (a stuck key), and a compositor that
// activates no other window within it has nothing to give the keys to: paste anyway.
constexpr int maximumReleaseTicks = 2000 / releasePollMs;

// The application id Qt gives this program's windows.
QString ownApplicationId()
{
    QString id = QGuiApplication::desktopFileName();
    if (id.endsWith(QLatin1String(".desktop"))) id.chop(8);
    return id.isEmpty() ? QFileInfo(QCoreApplication::applicationFilePath()).baseName() : id;
}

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

bool WaylandKeyInjector::focusHasLeftTrov() const
{
    if (!m_session.globals().toplevels) return true; // nothing to tell: the hidden window's focus is gone
    const std::optional<QString> active = m_session.activeApplication();
    return active && *active != ownApplicationId();
}

// The virtual keyboard's keys go to whatever has the focus when the compositor reads them, and the
// compositor gives it back to the app pasted into only after it has unmapped Trov's menu.
void WaylandKeyInjector::pressWhenReleased()
{
    const bool ready = QGuiApplication::queryKeyboardModifiers() == Qt::NoModifier && focusHasLeftTrov();
    if (!ready && ++m_waitedTicks < maximumReleaseTicks) {
        QTimer::singleShot(releasePollMs, this, &WaylandKeyInjector::pressWhenReleased);
        return;
    }
    qCDebug(lcPaste) << "Ctrl+V after" << m_waitedTicks * releasePollMs << "ms, modifiers"
                     << QGuiApplication::queryKeyboardModifiers() << "focused app"
                     << m_session.activeApplication().value_or(QStringLiteral("(none)"));
    m_session.sendPaste();
}
