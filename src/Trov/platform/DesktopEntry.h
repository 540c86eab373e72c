#pragma once

#include <QString>

namespace DesktopEntry {

// The command line that starts this program, quoted for the Exec key of a desktop entry.
QString execCommand();
// Quotes one argument for the Exec key.
QString quoted(const QString& argument);

} // namespace DesktopEntry
