// What Trov cannot do from outside GNOME Shell on Wayland: follow the clipboard without focus, read
// and set it, know the focused application, type Ctrl+V. Served on the session bus to the
// connection that owns Trov's name and to nobody else; nothing is followed while Trov is not
// running. Nothing of the clipboard's content is kept or logged here.
//
// Both module forms (GNOME 43-44 and 45+) wrap this text; it uses GLib, Gio, Meta, Shell,
// Clutter, Main and global from them.

const TROV_SHELL_NAME = 'com.quorrel.TrovShell';
const TROV_SHELL_PATH = '/com/quorrel/TrovShell';
const TROV_SHELL_INTERFACE = 'com.quorrel.TrovShell';
const TROV_NAME = 'com.quorrel.Trov';
const TROV_SHELL_XML = `@TROV_SHELL_INTERFACE_XML@`;

const CLIPBOARD = Meta.SelectionType.SELECTION_CLIPBOARD;
// How long the clipboard's owner may take to hand over one format; Trov gives up sooner itself.
const TRANSFER_TIMEOUT_MS = 15000;
// The most Trov may ask for in one read (its largest limit, for pictures, is 64 MiB).
const TRANSFER_LIMIT = 128 * 1024 * 1024;
// Paste waits this long at most for the focus to leave Trov and for held modifiers to be let go.
const PASTE_WAIT_US = 1000 * 1000;
const PASTE_POLL_MS = 15;
const HELD_MODIFIERS = Clutter.ModifierType.SHIFT_MASK | Clutter.ModifierType.CONTROL_MASK |
    Clutter.ModifierType.MOD1_MASK | Clutter.ModifierType.SUPER_MASK | Clutter.ModifierType.HYPER_MASK |
    Clutter.ModifierType.META_MASK | Clutter.ModifierType.MOD4_MASK;

// GJS cannot implement a selection source (its read_async takes a callback), and the shell's
// memory source holds one format: of Trov's content the picture, else the file list, else the text
// is offered.
const PREFERRED_FORMATS = ['image/png', 'text/uri-list', 'text/plain;charset=utf-8'];
// Trov's shortcuts work where the user works, never on the lock screen or the login screen.
const SHORTCUT_MODES = Shell.ActionMode.NORMAL | Shell.ActionMode.OVERVIEW | Shell.ActionMode.POPUP;

class TrovShell {
    enable() {
        this._trov = null;
        this._trovPid = 0;
        this._bus = Gio.DBus.session;
        const info = Gio.DBusNodeInfo.new_for_xml(TROV_SHELL_XML).lookup_interface(TROV_SHELL_INTERFACE);
        this._registration = this._bus.register_object(TROV_SHELL_PATH, info,
            (connection, sender, path, iface, method, parameters, invocation) =>
                this._called(sender, method, parameters, invocation),
            null, null);
        this._nameId = Gio.bus_own_name_on_connection(this._bus, TROV_SHELL_NAME,
            Gio.BusNameOwnerFlags.NONE, null, null);
        this._watchId = Gio.bus_watch_name_on_connection(this._bus, TROV_NAME, Gio.BusNameWatcherFlags.NONE,
            (connection, name, owner) => this._trovAppeared(owner), () => this._trovVanished());
    }

    disable() {
        this._trovVanished();
        Gio.bus_unwatch_name(this._watchId);
        Gio.bus_unown_name(this._nameId);
        this._bus.unregister_object(this._registration);
        this._bus = null;
    }

    _trovAppeared(owner) {
        if (owner === this._trov)
            return;
        this._trovVanished();
        this._trov = owner;
        this._selection = global.display.get_selection();
        this._transfers = new Set();
        this._ownerChangedId = this._selection.connect('owner-changed', (selection, type, source) => {
            if (type === CLIPBOARD)
                this._emit('ClipboardChanged', new GLib.Variant('(asb)',
                    [this._offered(), source === this._own || (source === null && this._emptying)]));
        });
        this._focus = this._applicationId();
        this._focusId = global.display.connect('notify::focus-window', () => {
            const focus = this._applicationId();
            if (focus === this._focus)
                return;
            this._focus = focus;
            this._emit('FocusChanged', new GLib.Variant('(s)', [focus]));
        });
        this._shortcuts = new Map();
        this._acceleratorId = global.display.connect('accelerator-activated', (display, action) => {
            for (const [id, bound] of this._shortcuts) {
                if (bound === action)
                    this._emit('ShortcutPressed', new GLib.Variant('(u)', [id]));
            }
        });
        this._keyboard = Clutter.get_default_backend().get_default_seat()
            .create_virtual_device(Clutter.InputDeviceType.KEYBOARD_DEVICE);
        this._bus.call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
            'GetConnectionUnixProcessID', new GLib.Variant('(s)', [owner]), new GLib.VariantType('(u)'),
            Gio.DBusCallFlags.NONE, -1, null, (connection, result) => {
                try {
                    const [pid] = connection.call_finish(result).deepUnpack();
                    if (this._trov === owner)
                        this._trovPid = pid;
                } catch (e) {
                    // Without it paste does not wait for the focus to leave Trov.
                }
            });
    }

    _trovVanished() {
        if (!this._trov)
            return;
        this._trov = null;
        this._trovPid = 0;
        this._selection.disconnect(this._ownerChangedId);
        for (const id of [...this._shortcuts.keys()])
            this._unbindShortcut(id);
        global.display.disconnect(this._acceleratorId);
        global.display.disconnect(this._focusId);
        for (const cancellable of this._transfers)
            cancellable.cancel();
        this._transfers = null;
        if (this._pasteId)
            GLib.source_remove(this._pasteId);
        this._pasteId = 0;
        this._keyboard = null;
        this._own = null;
        this._selection = null;
    }

    _called(sender, method, parameters, invocation) {
        if (this._trov && sender === this._trov) {
            this._answer(method, parameters, invocation);
            return;
        }
        // A call may come before the news that its sender took Trov's name (just after this
        // extension was enabled): the bus tells who owns it now.
        this._bus.call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'GetNameOwner',
            new GLib.Variant('(s)', [TROV_NAME]), new GLib.VariantType('(s)'), Gio.DBusCallFlags.NONE, -1, null,
            (connection, result) => {
                let owner = null;
                try {
                    [owner] = connection.call_finish(result).deepUnpack();
                } catch (e) {
                    // Nobody owns it.
                }
                if (owner === null || owner !== sender || !this._bus) {
                    invocation.return_dbus_error('org.freedesktop.DBus.Error.AccessDenied',
                        'Only the owner of com.quorrel.Trov is answered');
                    return;
                }
                this._trovAppeared(owner);
                this._answer(method, parameters, invocation);
            });
    }

    _answer(method, parameters, invocation) {
        switch (method) {
        case 'GetState':
            invocation.return_value(new GLib.Variant('(ass)', [this._offered(), this._focus]));
            break;
        case 'ReadType':
            this._read(parameters, invocation);
            break;
        case 'SetClipboard':
            this._set(parameters);
            invocation.return_value(null);
            break;
        case 'Paste':
            invocation.return_value(null);
            this._paste();
            break;
        case 'BindShortcut': {
            const [id, accelerator] = parameters.deepUnpack();
            invocation.return_value(new GLib.Variant('(b)', [this._bindShortcut(id, accelerator)]));
            break;
        }
        case 'UnbindShortcut':
            this._unbindShortcut(parameters.deepUnpack()[0]);
            invocation.return_value(null);
            break;
        default:
            invocation.return_dbus_error('org.freedesktop.DBus.Error.UnknownMethod', method);
        }
    }

    _emit(signal, parameters) {
        this._bus.emit_signal(this._trov, TROV_SHELL_PATH, TROV_SHELL_INTERFACE, signal, parameters);
    }

    _offered() {
        return this._selection.get_mimetypes(CLIPBOARD);
    }

    _applicationId() {
        const window = global.display.focus_window;
        if (!window)
            return '';
        return window.get_gtk_application_id() || window.get_wm_class() || '';
    }

    _read(parameters, invocation) {
        const mimeType = parameters.get_child_value(0).get_string()[0];
        const limit = Math.min(Number(parameters.get_child_value(1).get_uint64()), TRANSFER_LIMIT);
        const handle = parameters.get_child_value(2).get_handle();
        // Taken out of the message, which would hold the pipe open until it is collected.
        const fdList = invocation.get_message().get_unix_fd_list();
        const fds = fdList ? fdList.steal_fds() : [];
        fds.forEach((fd, index) => {
            if (index !== handle)
                GLib.close(fd);
        });
        if (handle >= fds.length) {
            invocation.return_dbus_error('org.freedesktop.DBus.Error.InvalidArgs', 'no pipe');
            return;
        }
        const output = new Gio.UnixOutputStream({fd: fds[handle], close_fd: true});
        const cancellable = new Gio.Cancellable();
        const transfers = this._transfers;
        transfers.add(cancellable);
        const timeoutId = GLib.timeout_add(GLib.PRIORITY_DEFAULT, TRANSFER_TIMEOUT_MS, () => {
            cancellable.cancel();
            return GLib.SOURCE_REMOVE;
        });
        this._selection.transfer_async(CLIPBOARD, mimeType, limit, output, cancellable, (selection, result) => {
            if (!cancellable.is_cancelled())
                GLib.source_remove(timeoutId);
            transfers.delete(cancellable);
            let failure = null;
            try {
                selection.transfer_finish(result);
            } catch (e) {
                failure = cancellable.is_cancelled() ? 'the owner took too long' : 'the owner refused';
            }
            output.close_async(GLib.PRIORITY_DEFAULT, null, () => {
                if (failure)
                    invocation.return_dbus_error('com.quorrel.TrovShell.Error.Failed', failure);
                else
                    invocation.return_value(null);
            });
        });
    }

    _set(parameters) {
        const list = parameters.get_child_value(0);
        const content = new Map();
        for (let i = 0; i < list.n_children(); ++i) {
            const entry = list.get_child_value(i);
            content.set(entry.get_child_value(0).get_string()[0], entry.get_child_value(1).get_data_as_bytes());
        }
        const type = PREFERRED_FORMATS.find(format => content.has(format)) ??
            [...content.keys()].find(format => content.get(format).get_size() > 0);
        const source = type
            ? Meta.SelectionSourceMemory.new(type, content.get(type))
            : Meta.SelectionSourceMemory.new('text/plain;charset=utf-8', new GLib.Bytes(new Uint8Array(0)));
        this._own = source;
        this._selection.set_owner(CLIPBOARD, source);
        if (type)
            return;
        // Empty content empties the clipboard; the shell announces that as Trov's change too.
        this._emptying = true;
        this._selection.unset_owner(CLIPBOARD, source);
        this._emptying = false;
    }

    _bindShortcut(id, accelerator) {
        this._unbindShortcut(id);
        const action = global.display.grab_accelerator(accelerator, Meta.KeyBindingFlags.NONE);
        if (action === Meta.KeyBindingAction.NONE)
            return false;
        Main.wm.allowKeybinding(Meta.external_binding_name_for_action(action), SHORTCUT_MODES);
        this._shortcuts.set(id, action);
        return true;
    }

    _unbindShortcut(id) {
        const action = this._shortcuts.get(id);
        if (action === undefined)
            return;
        this._shortcuts.delete(id);
        Main.wm.allowKeybinding(Meta.external_binding_name_for_action(action), Shell.ActionMode.NONE);
        global.display.ungrab_accelerator(action);
    }

    _paste() {
        if (this._pasteId)
            GLib.source_remove(this._pasteId);
        const deadline = GLib.get_monotonic_time() + PASTE_WAIT_US;
        const press = () => {
            const [, , modifiers] = global.get_pointer();
            const window = global.display.focus_window;
            const inTrov = this._trovPid !== 0 && window !== null && window.get_pid() === this._trovPid;
            if ((inTrov || (modifiers & HELD_MODIFIERS) !== 0) && GLib.get_monotonic_time() < deadline)
                return GLib.SOURCE_CONTINUE;
            this._pasteId = 0;
            const time = GLib.get_monotonic_time();
            this._keyboard.notify_keyval(time, Clutter.KEY_Control_L, Clutter.KeyState.PRESSED);
            this._keyboard.notify_keyval(time, Clutter.KEY_v, Clutter.KeyState.PRESSED);
            this._keyboard.notify_keyval(time, Clutter.KEY_v, Clutter.KeyState.RELEASED);
            this._keyboard.notify_keyval(time, Clutter.KEY_Control_L, Clutter.KeyState.RELEASED);
            return GLib.SOURCE_REMOVE;
        };
        if (press() === GLib.SOURCE_CONTINUE)
            this._pasteId = GLib.timeout_add(GLib.PRIORITY_DEFAULT, PASTE_POLL_MS, press);
    }
}
