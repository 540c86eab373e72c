#pragma once

#include <QString>

namespace DesktopEntry {

// The command line that starts this program, quoted for the Exec key of a desktop entry.
QString execCommand();
// Quotes one argument for the Exec key.
QString quoted(const QString& argument);
// The desktop entry installed with this program (<prefix>/share/applications/trov.desktop for
// <prefix>/bin/trov), or empty when it runs from a build tree.
QString installedEntry();
// The file name desktops know the installed entry by.
inline constexpr char installedEntryName[] = "trov.desktop";

} // namespace DesktopEntry
