/*
 * Turns the status, body and Retry-After text of one upload into a verdict on the batch, and
 * separately a failure count into a wait. Whatever is not recognised ends in keep, so a batch is
 * given up only on a 200 whose ok is true or a 400 or 413 with a named error. Nothing is
 * remembered between calls; the caller counts the failures.
 */
#include "DiagUploadDecision.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>

namespace {
constexpr double oneDay = 86400;
}

std::optional<double> DiagUploadDecision::parseRetryAfter(const std::optional<QString>& text)
{
    static const QRegularExpression decimal(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+(\\.[0-9]+)?")));
    if (!text) return std::nullopt;
    const QString trimmed = text->trimmed();
    if (!decimal.match(trimmed).hasMatch()) return std::nullopt;
    bool ok = false;
    const double seconds = trimmed.toDouble(&ok);
    if (!ok) return std::nullopt;
    return std::min(seconds, oneDay);
}

DiagUploadDecision DiagUploadDecision::decide(std::optional<int> status, const std::optional<QByteArray>& body,
                                              const std::optional<QString>& retryAfter)
{
    if (!status) return keep(std::nullopt, false);
    QJsonObject object;
    if (body) {
        const QJsonDocument document = QJsonDocument::fromJson(*body);
        // Any other body leaves the object empty, so the lookups below miss and the batch is kept.
        if (document.isObject()) object = document.object();
    }
    switch (*status) {
    case 200: {
        if (object.value(u"ok") != QJsonValue(true)) return keep(std::nullopt, false);
        const QJsonValue next = object.value(u"next");
        if (next.isObject() && next.toObject().value(u"upload") == QJsonValue(false)) {
            const QJsonValue seconds = next.toObject().value(u"retry_after_s");
            // A pause of 5 becomes 60, and a missing or non-numeric one becomes a full day.
            return remove(std::max(seconds.isDouble() ? seconds.toDouble() : oneDay, 60.0));
        }
        return remove(std::nullopt);
    }
    case 400:
    case 413: {
        const QJsonValue error = object.value(u"error");
        if (error.isString() && (error.toString() == u"invalid_batch" || error.toString() == u"too_large"))
            return discard();
        return keep(std::nullopt, false);
    }
    case 401: return keep(std::nullopt, true);
    case 429: return keep(parseRetryAfter(retryAfter), false);
    default: return keep(std::nullopt, false);
    }
}

qint64 DiagBackoff::delay(int failures)
{
    if (failures < 1) return 0;
    // One failure gives 1 minute, six give 32 cut to 30; the clamp to 11 bounds the shift for huge
    // counts.
    const int exponent = std::min(failures, 11) - 1;
    return std::min<qint64>(qint64(1) << exponent, 30) * 60;
}
