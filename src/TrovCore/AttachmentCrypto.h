#pragma once

#include "E2ECrypto.h"
#include "Expected.h"
#include "TrovError.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <variant>

// Sealing of whole attachment bodies: "TROVENC2" followed by the sealed form of E2ECrypto.
namespace AttachmentCrypto {

inline constexpr QByteArrayView header = "TROVENC2";
inline constexpr qsizetype maximumSize = 26'214'400; // 25 MiB of plain bytes
inline constexpr qsizetype maximumSealedSize = maximumSize + 36;

// TrovError (tooLarge, invalidResponse) or an E2ECrypto error passed through.
using Error = std::variant<TrovError, E2ECryptoError>;

Expected<QByteArray, Error> seal(QByteArrayView data, QByteArrayView key);
// Without the header, the data is returned unchanged unless `requireEncrypted`.
Expected<QByteArray, Error> open(QByteArrayView data, QByteArrayView key, bool requireEncrypted);

// A file name that is safe to show and to create: the last path piece without control
// characters, trimmed, at most 180 user-perceived characters; "attachment" when nothing is left.
QString safeName(const std::optional<QString>& name);

} // namespace AttachmentCrypto
