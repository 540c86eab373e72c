// Trov's extension for GNOME Shell 43 and 44, whose extensions are scripts that import through
// `imports`.
const {Clutter, GLib, Gio, Meta} = imports.gi;

@TROV_SHELL_CORE@

function init() {
    return new TrovShell();
}
