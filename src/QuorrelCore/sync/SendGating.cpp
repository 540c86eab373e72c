/*
 * Reduces the conditions for sending an item to a single block reason and gives the reasons their
 * text names. The order of the tests is the contract: when several conditions fail, the earliest
 * one decides the result.
 */
#include "SendGating.h"

QString sendKindName(SendKind kind)
{
    switch (kind) {
    case SendKind::text: return QStringLiteral("text");
    case SendKind::image: return QStringLiteral("image");
    case SendKind::file: return QStringLiteral("file");
    }
    return {};
}

QString sendBlockReasonName(SendBlockReason reason)
{
    switch (reason) {
    case SendBlockReason::syncOff: return QStringLiteral("sync_off");
    case SendBlockReason::signedOut: return QStringLiteral("signed_out");
    case SendBlockReason::unpaired: return QStringLiteral("unpaired");
    case SendBlockReason::keyRejected: return QStringLiteral("key_rejected");
    case SendBlockReason::textOff: return QStringLiteral("text_off");
    case SendBlockReason::imagesOff: return QStringLiteral("images_off");
    }
    return {};
}

std::optional<SendBlockReason> SendGating::firstFailure(SendKind kind, const SendConditions& conditions)
{
    if (!conditions.syncEnabled) return SendBlockReason::syncOff;
    if (!conditions.signedIn) return SendBlockReason::signedOut;
    if (!conditions.keyStored) return SendBlockReason::unpaired;
    // Loading the key may take a while, and the user can sign out meanwhile, so the sign-in counts
    // a second time and gives the same reason.
    if (!conditions.stillSignedIn) return SendBlockReason::signedOut;
    if (conditions.keyRejected) return SendBlockReason::keyRejected;
    // Files share the switch for images, so a blocked file also reports images_off.
    if (!conditions.kindEnabled) return kind == SendKind::text ? SendBlockReason::textOff : SendBlockReason::imagesOff;
    return std::nullopt;
}
