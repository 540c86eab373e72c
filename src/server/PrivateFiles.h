#pragma once

#include <QByteArray>
#include <QString>

namespace PrivateFiles {

// Creates the folder (and parents) with permissions 0700.
bool makeFolder(const QString& path);

// Replaces the file atomically, permissions 0600.
bool write(const QString& path, const QByteArray& data);

} // namespace PrivateFiles
