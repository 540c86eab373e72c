#pragma once

#include "ui/HiddenWindowRelease.h"

#include <QElapsedTimer>
#include <QWidget>

// The window that holds the panel: a frameless tool window by the tray icon that closes when
// another window becomes active, or a normal window when there is no tray. Closed (hidden), it holds
// no window-sized images (2 MiB on Wayland for the 380x720 panel).
class PanelWindow : public HiddenWindowRelease<QWidget> {
    Q_OBJECT
public:
    PanelWindow(QWidget* content, bool besideTray, QWidget* parent = nullptr);

    // Shows the panel by `anchor` (the tray icon's rectangle; ignored when empty).
    void showAt(const QRect& anchor);
    // True right after the panel closed because the user clicked elsewhere, e.g. on the tray
    // icon itself, whose click must then not open it again.
    bool justClosedByOutsideClick() const;

Q_SIGNALS:
    void closed();

protected:
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    bool m_besideTray;
    QElapsedTimer m_closedByDeactivation;
};
