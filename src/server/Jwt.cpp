/*
 * Builds and checks compact HS256 tokens: header, claims and MAC, each in base64url and joined by
 * dots. sign() and verify() both take the MAC over the encoded text of the first two parts, never
 * over decoded JSON. verify() fills in the claims only after the MAC has matched, then judges role
 * and expiry.
 */
#include "Jwt.h"

#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <algorithm>

namespace Jwt {

static constexpr auto base64url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

static QByteArray mac(const QByteArray& input, const QByteArray& secret)
{
    return QMessageAuthenticationCode::hash(input, secret, QCryptographicHash::Sha256);
}

QByteArray sign(const QJsonObject& claims, const QByteArray& secret)
{
    const QJsonObject header{{QStringLiteral("alg"), QStringLiteral("HS256")},
                             {QStringLiteral("typ"), QStringLiteral("JWT")}};
    const QByteArray input = QJsonDocument(header).toJson(QJsonDocument::Compact).toBase64(base64url) + '.'
        + QJsonDocument(claims).toJson(QJsonDocument::Compact).toBase64(base64url);
    return input + '.' + mac(input, secret).toBase64(base64url);
}

qint64 numericDate(const QJsonValue& value)
{
    // Casting a double beyond qint64's range is undefined, and that range ends near 9.22e18. A
    // claim of 1e300 becomes 9000000000000000000; 1700000000.9 loses its fraction.
    constexpr double limit = 9.0e18;
    return qint64(std::clamp(value.toDouble(), -limit, limit));
}

static bool constantTimeEqual(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size()) return false;
    // Gathers the differences of all bytes instead of stopping at the first, so the time taken
    // does not tell how many leading bytes matched.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

Verified verify(const QByteArray& token, const QByteArray& secret, qint64 now)
{
    Verified result;
    const QList<QByteArray> parts = token.split('.');
    result.parts = int(parts.size());
    if (parts.size() != 3) {
        result.error = Error::Malformed;
        return result;
    }
    const auto header = QByteArray::fromBase64Encoding(parts[0], QByteArray::Base64UrlEncoding);
    const auto payload = QByteArray::fromBase64Encoding(parts[1], QByteArray::Base64UrlEncoding);
    const auto signature = QByteArray::fromBase64Encoding(parts[2], QByteArray::Base64UrlEncoding);
    if (!header || !payload || !signature) {
        result.error = Error::Malformed;
        return result;
    }
    const QJsonObject headerObject = QJsonDocument::fromJson(*header).object();
    const QJsonDocument claims = QJsonDocument::fromJson(*payload);
    // The algorithm is pinned, so a token cannot choose another one, such as "none". A header that
    // is not a JSON object has no "alg" and ends here too.
    if (!claims.isObject() || headerObject.value(QStringLiteral("alg")).toString() != QLatin1String("HS256")) {
        result.error = Error::Malformed;
        return result;
    }
    if (!constantTimeEqual(mac(parts[0] + '.' + parts[1], secret), *signature)) {
        result.error = Error::BadSignature;
        return result;
    }
    result.claims = claims.object();
    const QJsonValue exp = result.claims.value(QStringLiteral("exp"));
    if (!result.claims.value(QStringLiteral("role")).isString() || !exp.isDouble()) {
        result.error = Error::MissingClaims;
        return result;
    }
    const qint64 expiry = numericDate(exp);
    // A token expires in the very second it names: exp 100 at now 100 is Expired with expiredFor
    // 0. The claims stay filled in, so callers must look at ok() first.
    if (expiry <= now) {
        result.error = Error::Expired;
        result.expiredFor = now - expiry;
    }
    return result;
}

} // namespace Jwt
