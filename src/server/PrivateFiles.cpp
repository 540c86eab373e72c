/*
 * Creates folders and replaces files that only their owner may access.
 */
#include "PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace PrivateFiles {

bool makeFolder(const QString& path)
{
    if (!QDir().mkpath(path)) return false;
    return QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

bool write(const QString& path, const QByteArray& data)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    // Set before writing, so the data never sits under wider permissions.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    // Returning without commit() leaves the old file untouched.
    if (file.write(data) != data.size()) return false;
    return file.commit();
}

} // namespace PrivateFiles
