#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

// How the content of an incoming text or one-time-code entry is opened. Peers always seal,
// so content that is not a sealed payload is never used.
namespace IncomingText {

enum class Outcome {
    opened,     // `text` holds the plain text
    unreadable, // an "ENC2:" payload that does not open (no key, key failed to load, wrong key,
                // damaged), or an "ENC:" payload that does not open with this installation's id
    unsealed,   // neither form: dropped, and no evidence against the sync key
};

struct Result {
    Outcome outcome;
    QString text;
};

// `syncKey` is nothing when no key is stored or it could not be loaded.
Result open(const QString& content, std::optional<QByteArrayView> syncKey, const QString& installationID);

} // namespace IncomingText
