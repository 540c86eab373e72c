#pragma once

#include <QString>

// Opener of the old "ENC:" payloads: "ENC:" + Base64 of a 16-byte IV and an AES-256-CBC
// (PKCS#7) ciphertext under SHA-256 of the installation id. Nothing writes this form any more.
namespace LegacyPayload {

// The opened text, or `text` unchanged when it is not such a payload or does not open with
// this installation id. Never fails.
QString decrypt(const QString& text, const QString& installationID);

} // namespace LegacyPayload
