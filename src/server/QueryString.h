#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace QueryString {

// Splits "a=1&b=2" into decoded pairs in order. With plusAsSpace, "+" means
// a space, as form encoding (and PostgREST) has it.
QList<QPair<QString, QString>> parse(const QByteArray& raw, bool plusAsSpace = true);

QString value(const QList<QPair<QString, QString>>& items, const QString& key);

// Form encoding as Go's url.Values.Encode does it: keys sorted, spaces as "+".
QByteArray encodeSorted(QList<QPair<QString, QString>> items);

} // namespace QueryString
