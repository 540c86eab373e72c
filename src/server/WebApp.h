#pragma once

#include "HttpTypes.h"
#include "ServerContext.h"

#include <optional>

// The browser device: the static web app built into the binary as resources under /app,
// served at /app/ under a strict Content-Security-Policy, with config.json naming this server.
namespace WebApp {

// The answer for a path under /app, or nothing for any other path.
std::optional<HttpReply> reply(const HttpRequest& request, const ServerContext& context);

// The policy the page runs under: its own scripts and styles only, requests only to `backend`.
QByteArray contentSecurityPolicy(const QString& backend);

} // namespace WebApp
