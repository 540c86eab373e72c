#pragma once

#include <QByteArray>
#include <QString>

// Files that hold the user's data: created 0600 (folders 0700) from the first byte on.
namespace PrivateFile {

struct Result {
    bool ok = true;
    QString error; // description of the first failure
    explicit operator bool() const { return ok; }
};

enum class Durability {
    // Nothing is flushed: for writers on the GUI thread, where a flush waits for everything else
    // the disk has queued, seconds on a busy one.
    cached,
    // The content reaches the disk before the rename, and the rename before the return: a power
    // cut leaves the old file or the new one, never an empty one. For background writers.
    flushed,
};

// Writes `bytes` to `temporaryPath(path)` (created 0600), then renames it over `path` in one
// step and sets 0600 on the result. On failure the temporary file is removed and the old file
// stays as it was; a process killed meanwhile leaves the old file whole and, at worst, the
// temporary file.
[[nodiscard]] Result writeAtomically(const QString& path, const QByteArray& bytes,
                                     Durability durability = Durability::cached);

// Flushes a file that is already written to the disk (its data, not its metadata).
[[nodiscard]] Result flushToDisk(const QString& path);

// Where writeAtomically stages the new content of `path`: `path + ".tmp"`.
QString temporaryPath(const QString& path);

// Removes the temporary file a writer killed in the middle of writeAtomically left behind.
// Only for the one process that writes `path`: another writer's file would go too. True when
// there was one.
bool removeLeftoverTemporary(const QString& path);

// Creates the folder (and missing parents) and sets 0700 on the folder itself.
[[nodiscard]] Result ensureDirectory(const QString& path);

// Appends `bytes` to an existing file.
[[nodiscard]] Result append(const QString& path, const QByteArray& bytes);

// Copies `from` to `to` with permissions 0600.
[[nodiscard]] Result copyPrivately(const QString& from, const QString& to);

} // namespace PrivateFile
