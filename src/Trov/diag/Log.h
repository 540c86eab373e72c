#pragma once

#include "LogCategories.h"
#include <QString>

namespace Trov {
// One free-text line for the local log (category "quorrel.sync"). Lines never leave the machine.
void log(const QString& message);
} // namespace Trov
