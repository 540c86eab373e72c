/*
 * Types Ctrl+V into the focused window as synthetic key events. sendPaste resets the wait counter
 * and calls postCtrlV, which re-arms itself by timer while modifiersHeld reports a held modifier,
 * so that the user's own keys do not mix with the shortcut.
 */
#include "XTestKeyInjector.h"

#include "platform/x11/X11Connection.h"

#include <QTimer>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdlib>

namespace {

constexpr quint32 xkControlL = 0xffe3;
constexpr quint32 xkV = 'v';
constexpr int releasePollMs = 15;
// Modifiers still held after this long are pressed for good (a stuck key): paste anyway.
constexpr int maximumReleaseTicks = 1000 / releasePollMs;
const quint32 modifierKeySyms[] = {0xffe1, 0xffe2, 0xffe3, 0xffe4, 0xffe9, 0xffea, 0xffeb, 0xffec, 0xffe7, 0xffe8};

xcb_keycode_t firstKeyCode(xcb_key_symbols_t* symbols, quint32 keySym)
{
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keySym);
    // XCB_NO_SYMBOL stands for "no key has this symbol"; free accepts the null list.
    const xcb_keycode_t code = codes ? codes[0] : XCB_NO_SYMBOL;
    std::free(codes);
    return code;
}

} // namespace

XTestKeyInjector::XTestKeyInjector(QObject* parent)
    : QObject(parent)
    , m_connection(X11Connection::connection())
{
    // Without a connection m_hasXTest stays false, and sendPaste returns before anything uses the
    // null pointer.
    if (!m_connection) return;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(m_connection, &xcb_test_id);
    m_hasXTest = extension && extension->present;
}

bool XTestKeyInjector::modifiersHeld() const
{
    auto* keymap = xcb_query_keymap_reply(m_connection, xcb_query_keymap(m_connection), nullptr);
    // An unreadable key state counts as nothing held, so the paste goes ahead without waiting.
    if (!keymap) return false;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(m_connection);
    bool held = false;
    for (const quint32 keySym : modifierKeySyms) {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keySym);
        for (const xcb_keycode_t* code = codes; code && *code != XCB_NO_SYMBOL; ++code) {
            // The key map holds one bit per key code: code 50 is bit 2 of byte 6.
            if (keymap->keys[*code / 8] & (1 << (*code % 8))) held = true;
        }
        std::free(codes);
    }
    xcb_key_symbols_free(symbols);
    std::free(keymap);
    return held;
}

void XTestKeyInjector::sendPaste()
{
    if (!m_hasXTest) return;
    m_waitedTicks = 0;
    postCtrlV();
}

void XTestKeyInjector::postCtrlV()
{
    // The limit is 1000 / 15 = 66 ticks. With a key held throughout, the 66th check lets the paste
    // through after 65 waits, about 975 ms.
    if (modifiersHeld() && ++m_waitedTicks < maximumReleaseTicks) {
        QTimer::singleShot(releasePollMs, this, &XTestKeyInjector::postCtrlV);
        return;
    }
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(m_connection);
    const xcb_keycode_t control = firstKeyCode(symbols, xkControlL);
    const xcb_keycode_t v = firstKeyCode(symbols, xkV);
    xcb_key_symbols_free(symbols);
    if (control == XCB_NO_SYMBOL || v == XCB_NO_SYMBOL) return;
    // Control goes down before V and comes up after it, so both V events carry the modifier.
    xcb_test_fake_input(m_connection, XCB_KEY_PRESS, control, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(m_connection, XCB_KEY_PRESS, v, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(m_connection, XCB_KEY_RELEASE, v, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(m_connection, XCB_KEY_RELEASE, control, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(m_connection);
}
