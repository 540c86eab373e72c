#pragma once

#include "platform/ActiveWindow.h"
#include "platform/KeyInjector.h"

#include <QObject>

class WaylandSession;

// The application id of the activated toplevel, as the compositor's toplevel list reports it.
class WaylandActiveWindow final : public ActiveWindow {
public:
    explicit WaylandActiveWindow(const WaylandSession& session)
        : m_session(session)
    {
    }
    std::optional<QString> applicationId() const override;

private:
    const WaylandSession& m_session;
};

// Ctrl+V through a virtual keyboard of the compositor, once the user has let go of the modifiers
// Trov's own window still sees held and a window of another app has the focus. The keyboard is made
// when the injector is, ahead of the first paste.
class WaylandKeyInjector final : public QObject, public KeyInjector {
    Q_OBJECT
public:
    explicit WaylandKeyInjector(WaylandSession& session, QObject* parent = nullptr);
    bool isTrusted() const override;
    QString untrustedMessage() const override;
    void sendPaste() override;

private:
    void pressWhenReleased();
    bool focusHasLeftTrov() const;

    WaylandSession& m_session;
    int m_waitedTicks = 0;
};
