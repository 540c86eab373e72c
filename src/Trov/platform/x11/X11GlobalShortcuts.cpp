/*
 * Turns key combinations into grabs on the root window and reports their presses by id.
 * Registration translates a binding to X key codes, grabs each one under its lock variants and
 * records the successful grabs in m_grabs; the native event filter looks incoming key events up in
 * that same table. The filter is installed with the first successful registration and removed once
 * the table is empty.
 */
#include "X11GlobalShortcuts.h"

#include "platform/x11/MacKeyCodes.h"
#include "platform/x11/X11Connection.h"

#include <QCoreApplication>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>

namespace {

constexpr quint32 xkNumLock = 0xff7f;
// Caps Lock is left out of this mask, so an event matches its grab whether or not the lock is on.
constexpr quint16 relevantModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

} // namespace

X11GlobalShortcuts::X11GlobalShortcuts(QObject* parent)
    : GlobalShortcuts(parent)
    , m_connection(X11Connection::connection())
    , m_root(X11Connection::rootWindow())
{
}

X11GlobalShortcuts::~X11GlobalShortcuts()
{
    // Grabs live on Qt's connection, which can outlast this object, so they have to be given back
    // explicitly.
    for (const auto& grabs : std::as_const(m_grabs)) ungrab(grabs);
    if (m_filterInstalled && QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
}

// Finds which of the eight modifier bits Num Lock is bound to, since the server's mapping decides
// that. The mapping is a flat table with perModifier slots per modifier: with 4 slots, a match at
// index 16 belongs to modifier 4 and gives the mask 1 << 4 = 16. The result is 0 if no key carries
// Num Lock or the mapping cannot be read.
quint16 X11GlobalShortcuts::numLockMask() const
{
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(m_connection);
    xcb_keycode_t* numLockCodes = xcb_key_symbols_get_keycode(symbols, xkNumLock);
    xcb_key_symbols_free(symbols);
    if (!numLockCodes) return 0;
    quint16 mask = 0;
    auto* mapping = xcb_get_modifier_mapping_reply(m_connection, xcb_get_modifier_mapping(m_connection), nullptr);
    if (mapping) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mapping);
        const int perModifier = mapping->keycodes_per_modifier;
        for (int modifier = 0; modifier < 8 && !mask; ++modifier) {
            for (int i = 0; i < perModifier && !mask; ++i) {
                const xcb_keycode_t code = codes[modifier * perModifier + i];
                // Unused mapping slots hold 0 and are skipped.
                for (const xcb_keycode_t* n = numLockCodes; code && *n != XCB_NO_SYMBOL; ++n) {
                    if (*n == code) mask = quint16(1 << modifier);
                }
            }
        }
        std::free(mapping);
    }
    std::free(numLockCodes);
    return mask;
}

// X compares a grab's modifiers exactly, so one grab would fail as soon as a lock is on.
// Control+Shift (5) becomes 5 and 7 with Caps Lock (2), plus 21 and 23 when Num Lock is bit 16.
QList<quint16> X11GlobalShortcuts::lockVariants(quint16 modifiers) const
{
    const quint16 numLock = numLockMask();
    QList<quint16> variants{modifiers, quint16(modifiers | XCB_MOD_MASK_LOCK)};
    if (numLock) variants << quint16(modifiers | numLock) << quint16(modifiers | numLock | XCB_MOD_MASK_LOCK);
    return variants;
}

bool X11GlobalShortcuts::registerShortcut(quint32 id, HotKeyBinding binding)
{
    // The old grabs of this id go first, so a failure further down leaves the id unregistered
    // instead of on its former keys.
    unregisterShortcut(id);
    const auto keySym = MacKeyCodes::keySym(binding.keyCode);
    if (!m_connection || !keySym) return false;

    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(m_connection);
    xcb_keycode_t* keyCodes = xcb_key_symbols_get_keycode(symbols, *keySym);
    xcb_key_symbols_free(symbols);
    if (!keyCodes) return false;

    QList<Grab> grabs;
    bool refused = false;
    // A symbol can sit on several keys; each of them is grabbed, and the list ends at
    // XCB_NO_SYMBOL.
    for (const xcb_keycode_t* code = keyCodes; *code != XCB_NO_SYMBOL && !refused; ++code) {
        for (const quint16 modifiers : lockVariants(MacKeyCodes::xModifiers(binding.modifiers))) {
            const auto cookie = xcb_grab_key_checked(m_connection, 0, m_root, modifiers, *code, XCB_GRAB_MODE_ASYNC,
                                                     XCB_GRAB_MODE_ASYNC);
            // Waits for the server's answer, because a combination held by another client is
            // reported only as an error to this request. The caller owns the error and frees it.
            if (xcb_generic_error_t* error = xcb_request_check(m_connection, cookie)) {
                std::free(error);
                refused = true;
                break;
            }
            grabs.append({*code, modifiers});
        }
    }
    std::free(keyCodes);
    // Registration is all or nothing: one refused variant releases those already obtained.
    if (refused || grabs.isEmpty()) {
        ungrab(grabs);
        return false;
    }
    m_grabs.insert(id, grabs);
    if (!m_filterInstalled) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        m_filterInstalled = true;
    }
    return true;
}

void X11GlobalShortcuts::unregisterShortcut(quint32 id)
{
    // An unknown id yields an empty list, which ungrab ignores.
    const auto grabs = m_grabs.take(id);
    ungrab(grabs);
    if (m_grabs.isEmpty() && m_filterInstalled) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
        m_filterInstalled = false;
    }
}

void X11GlobalShortcuts::ungrab(const QList<Grab>& grabs)
{
    if (!m_connection || grabs.isEmpty()) return;
    for (const Grab& grab : grabs) xcb_ungrab_key(m_connection, grab.keyCode, m_root, grab.modifiers);
    // The ungrab requests are only buffered until this flush sends them.
    xcb_flush(m_connection);
}

bool X11GlobalShortcuts::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client through SendEvent; it is cleared to leave
    // the plain type.
    const quint8 type = event->response_type & ~0x80;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
    // Press and release events share one layout, so this cast serves both.
    const auto* key = static_cast<const xcb_key_press_event_t*>(message);
    if (key->event != m_root) return false;
    const quint16 state = key->state & relevantModifiers;
    for (auto it = m_grabs.constBegin(); it != m_grabs.constEnd(); ++it) {
        for (const Grab& grab : it.value()) {
            if (grab.keyCode != key->detail || (grab.modifiers & relevantModifiers) != state) continue;
            if (type == XCB_KEY_PRESS) {
                // Handled after the event has been dispatched, never inside X event processing.
                QMetaObject::invokeMethod(
                    this, [this, id = it.key()] { Q_EMIT pressed(id); }, Qt::QueuedConnection);
            }
            // The release is swallowed like the press but emits nothing. Returning at the first
            // match also keeps one press from being reported once per lock variant.
            return true;
        }
    }
    return false;
}
