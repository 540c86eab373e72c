#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

// Query strings built from name/value pairs with every byte outside the unreserved set
// percent-encoded, so values such as "eq.<id>", "+00:00" or "a&b" reach the server intact.
namespace QueryItems {

using Items = QList<QPair<QString, QString>>;

QString encode(const Items& items);
// `base` + `path` (appended to the base path without resolving) + the encoded items.
QUrl join(const QUrl& base, const QString& path, const Items& items = {});

} // namespace QueryItems
