#pragma once

#include <QString>
#include <QStringView>
#include <QUuid>

#include <optional>

// Ids that go into filters, topics and object paths: only the hyphenated 8-4-4-4-12 hex form.
namespace CanonicalUuid {

bool isValid(QStringView text);
// The id in lower case when `text` is a canonical UUID (either case), else nothing.
std::optional<QString> lowerCase(QStringView text);
QString lowerCase(const QUuid& id);

} // namespace CanonicalUuid
