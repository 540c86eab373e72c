#pragma once

#include "Config.h"
#include "TrovCore/LegacyPayload.h"

namespace Config {

// Opens an old "ENC:" payload with this installation's id; see LegacyPayload.h.
inline QString decrypt(const QString& text) { return decrypt(text, userID()); }

} // namespace Config
