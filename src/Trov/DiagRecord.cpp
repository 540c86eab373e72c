/*
 * Turns a diagnostic event into one space-separated log line: the word event, its name and level,
 * then the optional item and fields.
 */
#include "DiagRecord.h"

#include "Log.h"

#include <QStringList>

namespace {

QString levelName(DiagLevel level)
{
    switch (level) {
    case DiagLevel::debug: return QStringLiteral("debug");
    case DiagLevel::info: return QStringLiteral("info");
    case DiagLevel::warning: return QStringLiteral("warning");
    case DiagLevel::error: return QStringLiteral("error");
    }
    return {};
}

} // namespace

void DiagRecord::submit(const QString& name, DiagLevel level, const std::optional<QUuid>& item, const QVariantMap& fields)
{
    QStringList parts{QStringLiteral("event"), name, levelName(level)};
    if (item) parts << QStringLiteral("item=") + item->toString(QUuid::WithoutBraces);
    // QVariantMap iterates in key order, so fields come out sorted: ms=12 precedes ok=true,
    // whatever order they were added in.
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) parts << it.key() + u'=' + it.value().toString();
    Trov::log(parts.join(u' '));
}
