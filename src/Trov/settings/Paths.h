#pragma once

#include <QString>

// Where Trov keeps its files. XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_DOWNLOAD_DIR and HOME are honoured,
// read at every call so tests can point them at temporary folders.
namespace Paths {
QString configDirectory();    // ~/.config/quorrel
QString configFile();         // ~/.config/quorrel/config.json
QString dataDirectory();      // ~/.local/share/Quorrel
QString defaultsFile();       // ~/.local/share/Quorrel/defaults.json
QString downloadsDirectory(); // XDG_DOWNLOAD_DIR, else the XDG Downloads folder (~/Downloads)
} // namespace Paths
