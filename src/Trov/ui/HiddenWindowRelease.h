#pragma once

#include <QHideEvent>
#include <QTimer>
#include <QWidget>

// A window that gives up its native window once hidden. Qt keeps a hidden top-level's native
// window and its backing store, the window-sized images it was painted into (two on Wayland),
// for as long as the widget lives; a window that is closed most of the time need not hold them.
// They are made again when it is shown, within its first frame.
template <class Window>
class HiddenWindowRelease : public Window {
public:
    using Window::Window;

protected:
    void hideEvent(QHideEvent* event) override
    {
        Window::hideEvent(event);
        // Hidden by the window system (minimised, another workspace), it is still open.
        if (event->spontaneous()) return;
        QTimer::singleShot(0, this, [this] {
            if (!this->isVisible() && this->testAttribute(Qt::WA_WState_Created)) this->destroy();
        });
    }
};
