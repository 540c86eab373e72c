/*
 * Maps an X key code to the stored key code by way of the key's symbol.
 */
#include "X11KeyboardLayout.h"

#include "platform/x11/MacKeyCodes.h"
#include "platform/x11/X11Connection.h"

#include <xcb/xcb_keysyms.h>

std::optional<quint32> X11KeyboardLayout::macKeyCode(quint32 xKeyCode)
{
    xcb_connection_t* connection = X11Connection::connection();
    // xcb_keycode_t has 8 bits, so larger values are refused before the cast; 300 would otherwise
    // turn into 44.
    if (!connection || xKeyCode == 0 || xKeyCode > 255) return std::nullopt;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection);
    const xcb_keysym_t keySym = xcb_key_symbols_get_keysym(symbols, xcb_keycode_t(xKeyCode), 0);
    xcb_key_symbols_free(symbols);
    if (keySym == XCB_NO_SYMBOL) return std::nullopt;
    return MacKeyCodes::fromKeySym(keySym);
}
