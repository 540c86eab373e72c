/*
 * Passes sync events on to the shared diagnostic log engine.
 */
#include "SyncDiag.h"

#include "diag/DiagLog.h"

void SyncDiag::record(const QString& name, DiagLevel level, std::optional<QUuid> item, DiagFields fields)
{
    DiagLog::engine().submit(name, level, item, std::move(fields));
}
