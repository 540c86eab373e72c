/*
 * Percent-encodes names and values before QUrlQuery gets them, because QUrlQuery leaves characters
 * such as `+` as they are; join then puts the path and query onto a base URL.
 */
#include "TrovCore/QueryItems.h"

#include <QUrlQuery>

namespace QueryItems {

QString encode(const Items& items)
{
    QUrlQuery query;
    for (const auto& [name, value] : items) {
        query.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(name)),
                           QString::fromLatin1(QUrl::toPercentEncoding(value)));
    }
    return query.query(QUrl::FullyEncoded);
}

QUrl join(const QUrl& base, const QString& path, const Items& items)
{
    QUrl url = base;
    QString basePath = url.path();
    while (basePath.endsWith(u'/')) basePath.chop(1);
    url.setPath(basePath + path);
    // Without items, a query already in `base` stays; otherwise it is replaced.
    if (!items.isEmpty()) url.setQuery(encode(items), QUrl::StrictMode);
    return url;
}

} // namespace QueryItems
