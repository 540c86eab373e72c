#pragma once

#include "QuorrelCore/DiagEvent.h"
#include "diag/ErrorFields.h"

#include <QString>
#include <QUuid>

#include <optional>

// The sync engine's diagnostic events, with the standard error fields of its failures.
namespace SyncDiag {

void record(const QString& name, DiagLevel level, std::optional<QUuid> item = std::nullopt, DiagFields fields = {});
inline void record(const QString& name, DiagLevel level, DiagFields fields)
{
    record(name, level, std::nullopt, std::move(fields));
}

using DiagErrors::errorFields;
using DiagErrors::merged;

} // namespace SyncDiag
