#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// Standard Base64 ("+" and "/", "=" padding, no line breaks).
namespace Base64 {

QString encode(QByteArrayView bytes);

// Strict decoding: the length is a multiple of four, every character is in the alphabet,
// "=" appears only as one or two final padding characters. QByteArray::fromBase64 and
// OpenSSL's decoder skip or tolerate such faults, so they are not used for reading.
std::optional<QByteArray> decodeStrict(QStringView text);

} // namespace Base64
