/*
 * Stores small values as one JSON object in a file. Nothing is cached: each read parses the file
 * again and each change rewrites it whole, both under one process-wide lock.
 */
#include "UserDefaults.h"

#include "diag/Log.h"
#include "Paths.h"
#include "QuorrelCore/PrivateFile.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>

namespace {

// One lock for every instance: several parts of the program change keys of the same file.
QMutex& fileLock()
{
    static QMutex lock;
    return lock;
}

// A missing or malformed file reads as an empty object, so its keys come back Undefined.
QJsonObject readObject(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

} // namespace

UserDefaults::UserDefaults()
    : m_path(Paths::defaultsFile())
{
}

UserDefaults::UserDefaults(QString path)
    : m_path(std::move(path))
{
}

QJsonValue UserDefaults::value(const QString& key) const
{
    QMutexLocker locker(&fileLock());
    return readObject(m_path).value(key);
}

void UserDefaults::setValue(const QString& key, const QJsonValue& value)
{
    // Held from reading to writing; otherwise two threads setting different keys could each write
    // back an object without the other's change. The mutex is not recursive, so value() must not
    // be called from here.
    QMutexLocker locker(&fileLock());
    QJsonObject object = readObject(m_path);
    object.insert(key, value);
    // A folder that cannot be created skips the write and passes its own error on.
    const PrivateFile::Result written = [&] {
        const PrivateFile::Result folder = PrivateFile::ensureDirectory(QFileInfo(m_path).path());
        return folder ? PrivateFile::writeAtomically(m_path, QJsonDocument(object).toJson(QJsonDocument::Compact))
                      : folder;
    }();
    if (!written) Trov::log(QStringLiteral("Cannot save user defaults: ") + written.error);
}
