#pragma once

#include <QString>

// The maker's web service (account deletion, diagnostics upload): TROV_SERVICE_URL from the
// environment, else the key "TROV_SERVICE_URL" of backend.local.json. Empty when not set.
namespace ServiceUrl {
QString configured();
} // namespace ServiceUrl
