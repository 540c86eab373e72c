/*
 * Splits query strings into decoded pairs and writes pairs back in sorted form. Order and repeated
 * keys are kept when parsing, and value() returns the first match.
 */
#include "QueryString.h"

#include <QUrl>
#include <algorithm>

namespace QueryString {

QList<QPair<QString, QString>> parse(const QByteArray& raw, bool plusAsSpace)
{
    QList<QPair<QString, QString>> items;
    for (QByteArray piece : raw.split('&')) {
        if (piece.isEmpty()) continue;
        // Done before percent-decoding, so an encoded plus (%2B) stays a plus.
        if (plusAsSpace) piece.replace('+', ' ');
        const qsizetype eq = piece.indexOf('=');
        // Only the first "=" splits: a=b=c gives a and b=c.
        const QByteArray key = eq < 0 ? piece : piece.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : piece.mid(eq + 1);
        items.append({QString::fromUtf8(QByteArray::fromPercentEncoding(key)),
                      QString::fromUtf8(QByteArray::fromPercentEncoding(value))});
    }
    return items;
}

QString value(const QList<QPair<QString, QString>>& items, const QString& key)
{
    for (const auto& item : items) {
        if (item.first == key) return item.second;
    }
    return {};
}

QByteArray encodeSorted(QList<QPair<QString, QString>> items)
{
    // A stable sort keeps the values of a repeated key in their given order.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QByteArray out;
    for (const auto& item : items) {
        if (!out.isEmpty()) out += '&';
        // Spaces are spared from encoding and then become "+"; a real plus is already %2B by then.
        out += item.first.toUtf8().toPercentEncoding("-._~ ").replace(' ', '+');
        out += '=';
        out += item.second.toUtf8().toPercentEncoding("-._~ ").replace(' ', '+');
    }
    return out;
}

} // namespace QueryString
