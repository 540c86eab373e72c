/*
 * Searches header lists from the front, ignoring case, and parses bodies as JSON without passing
 * on the parse error.
 */
#include "TrovCore/HttpExchange.h"

#include <QJsonParseError>

void HttpRequest::setHeader(const QByteArray& name, const QByteArray& value)
{
    // Binding by reference lets the assignment reach the stored field; a later duplicate keeps its
    // value.
    for (auto& [key, existing] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            existing = value;
            return;
        }
    }
    headers.append({name, value});
}

std::optional<QByteArray> HttpResponse::findHeader(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    // Distinct from a field with an empty value; header() merges the two.
    return std::nullopt;
}

QJsonDocument HttpResponse::json() const
{
    if (body.isEmpty()) return {};
    QJsonParseError error;
    auto document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) return {};
    return document;
}
