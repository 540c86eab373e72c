/*
 * Writes files and creates folders that only their owner can access, reporting failures as a
 * message that includes the system's error text. An atomic write fills a temporary file beside the
 * target, flushes it if asked, and renames it into place, so a reader finds either the old content
 * or the new. The temporary name is fixed per path, so a path needs one writer at a time. System
 * errors are copied out of errno before later calls can change it.
 */
#include "QuorrelCore/PrivateFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

PrivateFile::Result failure(const QString& what, int error)
{
    return {false, what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error))};
}

// A single write may take only part of the data: if 4 of 10 bytes are accepted, the loop goes on
// with the other 6. An interrupted call is repeated. On false, errno still holds the cause for the
// caller.
bool writeAll(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

} // namespace

PrivateFile::Result PrivateFile::writeAtomically(const QString& path, const QByteArray& bytes, Durability durability)
{
    const bool flush = durability == Durability::flushed;
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temporary = QFile::encodeName(temporaryPath(path));
    // Truncating discards whatever an interrupted earlier write left under this name.
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return failure(QStringLiteral("cannot create the temporary file"), errno);
    // An earlier temporary file could have been created with other permissions.
    const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes) && (!flush || ::fdatasync(fd) == 0);
    const int writeError = errno;
    // The close stands first in the condition so that the descriptor is released even when writing
    // failed.
    if (::close(fd) != 0 || !written) {
        ::unlink(temporary.constData());
        return failure(QStringLiteral("cannot write the temporary file"), written ? errno : writeError);
    }
    // Both names are in the same folder, so the rename swaps the file in one step; if it fails,
    // the old target is untouched.
    if (::rename(temporary.constData(), target.constData()) != 0) {
        const int renameError = errno;
        ::unlink(temporary.constData());
        return failure(QStringLiteral("cannot replace the file"), renameError);
    }
    // From here on the new content is already in place, so a failure concerns permissions or
    // durability and does not mean that the old file is still there.
    if (::chmod(target.constData(), 0600) != 0) return failure(QStringLiteral("cannot set permissions"), errno);
    if (flush) {
        // The rename itself lives in the folder.
        const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
        const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return failure(QStringLiteral("cannot open the folder"), errno);
        const bool synced = ::fsync(dir) == 0;
        const int syncError = errno;
        ::close(dir);
        if (!synced) return failure(QStringLiteral("cannot flush the folder"), syncError);
    }
    return {};
}

// Makes the data of an already written file durable. Unlike a flushed writeAtomically, it does not
// sync the folder.
PrivateFile::Result PrivateFile::flushToDisk(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failure(QStringLiteral("cannot open the file"), errno);
    const bool synced = ::fdatasync(fd) == 0;
    const int syncError = errno;
    ::close(fd);
    if (!synced) return failure(QStringLiteral("cannot flush the file"), syncError);
    return {};
}

QString PrivateFile::temporaryPath(const QString& path) { return path + QStringLiteral(".tmp"); }

// Also returns false when there was no temporary file to remove.
bool PrivateFile::removeLeftoverTemporary(const QString& path)
{
    return ::unlink(QFile::encodeName(temporaryPath(path)).constData()) == 0;
}

// The file must already exist, since the open does not create it. A failure midway can leave part
// of the bytes appended.
PrivateFile::Result PrivateFile::append(const QString& path, const QByteArray& bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return failure(QStringLiteral("cannot open the file"), errno);
    const bool written = writeAll(fd, bytes);
    const int writeError = errno;
    if (::close(fd) != 0 || !written)
        return failure(QStringLiteral("cannot append to the file"), written ? errno : writeError);
    return {};
}

PrivateFile::Result PrivateFile::ensureDirectory(const QString& path)
{
    const QString clean = QDir::cleanPath(path);
    // Create missing parents one by one so that each new folder is private from the start.
    QStringList missing;
    // Walks upwards and prepends, so parents come before children: for /a/b/c with only /a
    // present, the list is /a/b, then /a/b/c.
    for (QString dir = clean; !dir.isEmpty() && !QFileInfo::exists(dir); dir = QFileInfo(dir).path()) {
        missing.prepend(dir);
        // The root is its own parent, so without this the walk would not end there.
        if (dir == QFileInfo(dir).path()) break;
    }
    for (const QString& dir : std::as_const(missing)) {
        // A folder that appeared since the check above is accepted.
        if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST)
            return failure(QStringLiteral("cannot create folder"), errno);
    }
    // Applies to the last folder even if it existed before; parents that were already there keep
    // their permissions.
    if (::chmod(QFile::encodeName(clean).constData(), 0700) != 0)
        return failure(QStringLiteral("cannot set folder permissions"), errno);
    return {};
}

// Reads the whole source into memory and overwrites the target in place, so unlike writeAtomically
// a failure can leave the target incomplete.
PrivateFile::Result PrivateFile::copyPrivately(const QString& from, const QString& to)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly)) return {false, source.errorString()};
    const QByteArray bytes = source.readAll();
    QFile target(to);
    if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return {false, target.errorString()};
    // The permissions passed to open count only for a new file, so an existing target is
    // restricted here, before any bytes go in. A short write is a failure.
    if (!target.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || target.write(bytes) != bytes.size())
        return {false, target.errorString()};
    return {};
}
