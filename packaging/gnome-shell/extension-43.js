// Trov's extension for GNOME Shell 43 and 44, whose extensions are scripts that import through
// `imports`.
const {Clutter, GLib, Gio, Meta, Shell} = imports.gi;
const Main = imports.ui.main;

@TROV_SHELL_CORE@

function init() {
    return new TrovShell();
}
