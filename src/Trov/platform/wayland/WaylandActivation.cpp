/*
 * Gets one activation token over a short-lived Wayland connection and blocks until it has the
 * token or gives up. The first roundtrip lets the registry callback bind the activation interface;
 * later ones deliver the token to tokenDone(). The callbacks share a TokenRequest on the caller's
 * stack, so the connection is closed before the function returns.
 */
#include "WaylandActivation.h"

#include "xdg-activation-v1-client.h"

#include <wayland-client.h>

#include <cstring>

namespace {

struct TokenRequest {
    xdg_activation_v1* activation = nullptr;
    QByteArray token;
    // Kept apart from the token, so that an empty token also ends the wait.
    bool done = false;
};

void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t)
{
    auto* request = static_cast<TokenRequest*>(data);
    // Binds the first matching global only, at version 1.
    if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0 && !request->activation)
        request->activation =
            static_cast<xdg_activation_v1*>(wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
}

void globalRemoved(void*, wl_registry*, uint32_t) { }

const wl_registry_listener registryListener{global, globalRemoved};

void tokenDone(void* data, xdg_activation_token_v1*, const char* token)
{
    auto* request = static_cast<TokenRequest*>(data);
    // Copies the text, which libwayland keeps only for the duration of the callback.
    request->token = token;
    request->done = true;
}

const xdg_activation_token_v1_listener tokenListener{tokenDone};

} // namespace

QByteArray WaylandActivation::requestToken(const QByteArray& display, const QString& appId)
{
    wl_display* connection = wl_display_connect(display.isEmpty() ? nullptr : display.constData());
    if (!connection) return {};
    TokenRequest request;
    wl_registry* registry = wl_display_get_registry(connection);
    wl_registry_add_listener(registry, &registryListener, &request);
    // The registry announces its globals during this roundtrip, so activation is still null before
    // it, and stays null where the protocol is not offered.
    if (wl_display_roundtrip(connection) >= 0 && request.activation) {
        xdg_activation_token_v1* token = xdg_activation_v1_get_activation_token(request.activation);
        xdg_activation_token_v1_add_listener(token, &tokenListener, &request);
        xdg_activation_token_v1_set_app_id(token, appId.toUtf8().constData());
        xdg_activation_token_v1_commit(token);
        // The compositor answers the commit before the roundtrip's own reply.
        for (int round = 0; round < 3 && !request.done; ++round)
            if (wl_display_roundtrip(connection) < 0) break;
        xdg_activation_token_v1_destroy(token);
        xdg_activation_v1_destroy(request.activation);
        // Sends the queued destroy requests before the connection is closed.
        wl_display_flush(connection);
    }
    wl_registry_destroy(registry);
    wl_display_disconnect(connection);
    // Still empty when the connection broke or no answer came within the three rounds.
    return request.token;
}
