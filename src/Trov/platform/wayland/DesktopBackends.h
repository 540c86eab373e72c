#pragma once

#include <QString>

#include <memory>

class ActiveWindow;
class Clipboard;
class ClipboardChannel;
class GlobalShortcuts;
class KeyInjector;
class QObject;

// What the desktop lets Trov do, for the Settings tab to tell the user.
struct DesktopSupport {
    // The desktop says which window is active (the excluded-apps rule can work).
    bool knowsActiveWindow = true;
    // Global shortcuts are taken by Trov (grabbed, or handed to the desktop's portal); else they
    // are bound in the desktop's settings.
    bool grabsShortcuts = true;
    // They go through the desktop portal, which has the last word on the keys.
    bool shortcutsThroughPortal = false;
    // What the desktop keeps from Trov and how to change that, in one sentence; empty when nothing.
    QString clipboardMissing;
    // Set once at start, before any window exists.
    static const DesktopSupport& current();
    static void set(const DesktopSupport& support);
};

// The platform parts Trov uses in this session: X11, the Wayland compositor's own protocols, or
// GNOME Shell through Trov's extension.
struct DesktopBackends {
    // The Wayland compositor's or GNOME Shell's clipboard, when one of them is used.
    std::unique_ptr<ClipboardChannel> channel;
    Clipboard* clipboard = nullptr; // owned by the QObject given to choose()
    std::unique_ptr<ActiveWindow> activeWindow;
    GlobalShortcuts* shortcuts = nullptr; // owned by the QObject given to choose()
    KeyInjector* injector = nullptr;      // owned by the QObject given to choose()
    // One line for the log: the clipboard path and why.
    QString clipboardPath;
    // One line for the log: who takes the global shortcuts.
    QString shortcutsPath;

    // Picks the backends for this session: a Wayland session whose compositor offers data-control
    // gets the Wayland ones, GNOME's Wayland session with Trov's extension enabled the extension,
    // anything else X11 (Xwayland included).
    static DesktopBackends choose(QObject* owner);
    // The sentence the Settings tab shows in a GNOME Wayland session without the extension.
    static QString gnomeExtensionMissing();
    // Before the application object exists: runs Qt on its wayland platform when the Wayland
    // backends will be used and Qt's wayland platform is installed, unless the user chose one; on
    // the wayland platform leaves the window frames to a compositor that draws them.
    static void choosePlatform();
};
