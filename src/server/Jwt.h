#pragma once

#include <QByteArray>
#include <QJsonObject>

// HS256 JSON Web Tokens.
namespace Jwt {

enum class Error { None, Malformed, BadSignature, Expired, MissingClaims };

struct Verified {
    Error error = Error::None;
    QJsonObject claims;
    qint64 expiredFor = 0; // seconds past "exp" when Expired
    int parts = 0;         // number of dot-separated parts seen

    bool ok() const { return error == Error::None; }
};

QByteArray sign(const QJsonObject& claims, const QByteArray& secret);

// A NumericDate claim ("exp", "iat") in whole seconds, held to what a qint64 can count; 0 when
// it is not a number.
qint64 numericDate(const QJsonValue& value);

// Checks form, signature and the "role" and "exp" claims. A token whose
// "exp" is not after `now` is Expired.
Verified verify(const QByteArray& token, const QByteArray& secret, qint64 now);

} // namespace Jwt
