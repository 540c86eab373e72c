#pragma once

#include <QString>
#include <QUuid>
#include <QVariantMap>

#include <optional>

enum class DiagLevel { debug, info, warning, error };

// The recording call for diagnostic events. Until the diagnostics engine is part of this
// build, events go to the local log as one line each.
namespace DiagRecord {
void submit(const QString& name, DiagLevel level, const std::optional<QUuid>& item = std::nullopt,
            const QVariantMap& fields = {});
} // namespace DiagRecord
