/*
 * Turns configured text into a checked service address, derives endpoints from it and decides
 * which attachment addresses belong to it. Instances come from create, whose checks the other
 * methods rely on, such as the scheme being http or https. Attachment addresses are compared first
 * by origin, then by encoded path, then by decoded path, and any failure ends with unsafeFile.
 */
#include "BackendConfiguration.h"

#include <QUuid>

namespace {

const QString bucketPrefix = QStringLiteral("/storage/v1/object/clipboard-files/");

bool isCanonicalUuid(const QString& text)
{
    // The length rules out the braced form that QUuid also parses. A failed parse gives a null
    // UUID, so the all-zero UUID is refused too.
    return text.size() == 36 && !QUuid::fromString(text).isNull() && text[8] == u'-' && text[13] == u'-'
        && text[18] == u'-' && text[23] == u'-';
}

bool hasControlCharacter(QStringView text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

// Every piece after the bucket prefix is a plain name: not empty, not "." or "..", no
// backslash, no control character and nothing left percent-encoded.
bool isPlainObjectPath(QStringView decodedTail)
{
    // The tail still includes the user folder. A trailing or doubled "/" gives an empty piece and
    // fails, and "%252e" decodes once to "%2e" and fails on the remaining "%".
    const auto pieces = decodedTail.split(u'/');
    return std::all_of(pieces.begin(), pieces.end(), [](QStringView piece) {
        return !piece.isEmpty() && piece != u"." && piece != u".." && !piece.contains(u'\\') && !piece.contains(u'%')
            && !hasControlCharacter(piece);
    });
}

} // namespace

Expected<BackendConfiguration, TrovError> BackendConfiguration::create(const QString& text, const QString& publicKey,
                                                                       bool allowLocalTesting)
{
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return TrovError::notConfigured();
    // Tested on the raw text, not on the scheme QUrl has lowercased, so "HTTPS:" is refused.
    const bool https = text.startsWith(u"https:");
    const bool localHttp =
        allowLocalTesting && text.startsWith(u"http:") && (url.host() == u"localhost" || url.host() == u"127.0.0.1");
    if (!https && !localHttp) return TrovError::notConfigured();
    if (publicKey.trimmed().isEmpty()) return TrovError::notConfigured();

    // "/base//" becomes "/base" and "/" becomes empty, so endpoint can append a path that starts
    // with "/". Reading encoded and writing in strict mode keeps existing percent escapes intact.
    QString path = url.path(QUrl::FullyEncoded);
    while (path.endsWith(u'/')) path.chop(1);
    url.setPath(path, QUrl::StrictMode);
    return BackendConfiguration(url, publicKey);
}

bool BackendConfiguration::localTestingAllowed() { return qgetenv("TROV_ALLOW_LOCAL_BACKEND") == "1"; }

QUrl BackendConfiguration::endpoint(const QString& path) const
{
    QUrl derived = m_url;
    // `path` must already be percent-encoded, since strict mode reads "%" as the start of an
    // escape.
    derived.setPath(m_url.path(QUrl::FullyEncoded) + path, QUrl::StrictMode);
    return derived;
}

QUrl BackendConfiguration::realtimeEndpoint(const QString& path) const
{
    QUrl derived = endpoint(path);
    derived.setScheme(m_url.scheme() == u"https" ? QStringLiteral("wss") : QStringLiteral("ws"));
    return derived;
}

Expected<QUrl, TrovError> BackendConfiguration::attachmentURL(const QString& text, const QString& userID) const
{
    // A lone surrogate would be checked here but go on the wire as a replacement character.
    if (!QStringView(text).isValidUtf16()) return TrovError::unsafeFile();
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || !isCanonicalUuid(userID)) return TrovError::unsafeFile();
    // An unset port reads as -1, so an explicit 443 does not match a service address without a
    // port.
    if (url.scheme() != m_url.scheme() || url.host() != m_url.host() || url.port() != m_url.port())
        return TrovError::unsafeFile();
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) return TrovError::unsafeFile();

    // Encoded separators must be caught before decoding: "a%2Fb" would turn into "a/b" and pass as
    // two ordinary pieces.
    const QString encodedPath = url.path(QUrl::FullyEncoded);
    if (encodedPath.contains(u'\\') || encodedPath.contains(QStringLiteral("%2f"), Qt::CaseInsensitive)
        || encodedPath.contains(QStringLiteral("%5c"), Qt::CaseInsensitive))
        return TrovError::unsafeFile();
    const QString path = url.path(QUrl::FullyDecoded);
    // The comparison is case-sensitive and expects a lowercase folder. The closing "/" ends the
    // match at the full user ID.
    const QString folder = bucketPrefix + userID.toLower() + u'/';
    if (!path.startsWith(folder) || !isPlainObjectPath(QStringView(path).sliced(bucketPrefix.size())))
        return TrovError::unsafeFile();
    return url;
}
