/*
 * Holds the panel's content at a fixed size and, beside a tray, places it by the icon and hides it
 * when it loses activation. That loss starts a timer before hiding, so the code handling a tray
 * click can ask justClosedByOutsideClick() and leave the panel closed. Without a tray, the window
 * is not positioned here and losing activation does not hide it.
 */
#include "PanelWindow.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace {

constexpr int reopenGuardMs = 300;

// A plain QWidget window is announced as a filler; the panel is a window titled "Trov".
QAccessibleInterface* panelAccessible(const QString& className, QObject* object)
{
    // Returning null leaves other objects to Qt's other factories. The name is compared as text,
    // so renaming the class needs a change here.
    if (className == u"PanelWindow" && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    return nullptr;
}

} // namespace

PanelWindow::PanelWindow(QWidget* content, bool besideTray, QWidget* parent)
    : HiddenWindowRelease(parent, besideTray ? Qt::Tool | Qt::FramelessWindowHint : Qt::Window)
    , m_besideTray(besideTray)
{
    static const bool accessibleInstalled = (QAccessible::installFactory(panelAccessible), true);
    Q_UNUSED(accessibleInstalled);
    setWindowTitle(QStringLiteral("Trov"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    // The content must have its final size by now; later changes to it are not followed.
    setFixedSize(content->size());
}

void PanelWindow::showAt(const QRect& anchor)
{
    if (m_besideTray) {
        QScreen* screen =
            anchor.isEmpty() ? QGuiApplication::primaryScreen() : QGuiApplication::screenAt(anchor.center());
        if (!screen) screen = QGuiApplication::primaryScreen();
        const QRect available = screen->availableGeometry();
        QPoint position;
        if (anchor.isEmpty()) {
            position = QPoint(available.right() - width(), available.top());
        } else {
            const bool below = anchor.center().y() < available.center().y();
            position = QPoint(anchor.center().x() - width() / 2, below ? anchor.bottom() + 1 : anchor.top() - height());
        }
        // Keeps the panel on the screen: with columns 0 to 1919 and a width of 380, an icon
        // centred at 1900 gives x = 1710, which becomes 1540.
        position.setX(qBound(available.left(), position.x(), available.right() - width() + 1));
        position.setY(qBound(available.top(), position.y(), available.bottom() - height() + 1));
        move(position);
    }
    show();
    raise();
    activateWindow();
}

bool PanelWindow::justClosedByOutsideClick() const
{
    return m_closedByDeactivation.isValid() && m_closedByDeactivation.elapsed() < reopenGuardMs;
}

void PanelWindow::changeEvent(QEvent* event)
{
    HiddenWindowRelease::changeEvent(event);
    if (!m_besideTray || event->type() != QEvent::ActivationChange || isActiveWindow() || !isVisible()) return;
    // Menus and dialogs of the panel itself take the focus for a while; they do not close it.
    if (QApplication::activePopupWidget() || QApplication::activeModalWidget()) return;
    if (QWidget* active = QApplication::activeWindow(); active && active != this) return;
    // Started before hide(), which emits closed() through hideEvent(), so a slot called there
    // already gets true from justClosedByOutsideClick().
    m_closedByDeactivation.start();
    hide();
}

void PanelWindow::hideEvent(QHideEvent* event)
{
    HiddenWindowRelease::hideEvent(event);
    Q_EMIT closed();
}
