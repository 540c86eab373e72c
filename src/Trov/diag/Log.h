#pragma once

#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcSync)

namespace Trov {
// One free-text line for the local log (category "quorrel.sync"). Lines never leave the machine.
void log(const QString& message);
} // namespace Trov
