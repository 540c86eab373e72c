#pragma once

#include <QString>

// Synthesised key presses into the application in front.
class KeyInjector {
public:
    virtual ~KeyInjector() = default;
    // Whether this process may synthesise key presses at all.
    virtual bool isTrusted() const = 0;
    // What the status says when it may not (empty: the usual request to grant the permission).
    virtual QString untrustedMessage() const { return {}; }
    // The paste keystroke (Ctrl+V); waits first until the user has let go of held modifiers.
    virtual void sendPaste() = 0;
};
