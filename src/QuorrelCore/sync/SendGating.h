#pragma once

#include <QString>

#include <optional>

enum class SendKind { text, image, file };
enum class SendBlockReason { syncOff, signedOut, unpaired, keyRejected, textOff, imagesOff };

QString sendKindName(SendKind kind); // "text", "image", "file"
QString sendBlockReasonName(
    SendBlockReason); // "sync_off", "signed_out", "unpaired", "key_rejected", "text_off", "images_off"

// What the send gating looks at, in the order it looks. Conditions that were not reached
// (because an earlier one failed) keep their defaults; only the first failing one counts.
struct SendConditions {
    bool syncEnabled = true;
    bool signedIn = true;
    bool keyStored = true;     // for text: and it loads
    bool stillSignedIn = true; // after the key was loaded
    bool keyRejected = false;
    bool kindEnabled = true; // text: text sync; images and files: image sync
};

namespace SendGating {

// The reason the first failing test gives, or nothing when the item may be sent.
std::optional<SendBlockReason> firstFailure(SendKind kind, const SendConditions& conditions);

} // namespace SendGating
