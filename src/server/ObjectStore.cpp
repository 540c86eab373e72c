/*
 * Keeps object records in the objects table and maps each id to a file path. find() and record()
 * touch only the database and removeFiles() only the disk, so callers must write the bytes and
 * keep the two in step.
 */
#include "ObjectStore.h"

#include <QFile>

ObjectStore::ObjectStore(Database& database, QString folder)
    : m_db(database)
    , m_folder(std::move(folder))
{
}

// The id is joined on as it stands, so it must be a plain file name.
QString ObjectStore::fileOf(const QString& id) const { return m_folder + QLatin1Char('/') + id; }

StoreResult<std::optional<ObjectStore::Object>> ObjectStore::find(const QString& bucket, const QString& name)
{
    auto query = m_db.run(QStringLiteral("SELECT id, owner, mime, cache_control, size, etag, created_at, updated_at"
                                         " FROM objects WHERE bucket = ? AND name = ?"),
                          {bucket, name});
    if (!query) return StoreResult<std::optional<Object>>::failure(query.error());
    QSqlQuery& q = query.value();
    // No such object is a success holding an empty optional; failure is kept for database errors.
    // The fields below are filled by position, so the SELECT's columns must keep the order of
    // Object's members.
    if (!q.next()) return std::optional<Object>();
    return std::optional<Object>(Object{q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                                        q.value(3).toString(), q.value(4).toLongLong(), q.value(5).toString(),
                                        q.value(6).toLongLong(), q.value(7).toLongLong()});
}

// Replacing a record swaps in the new id, after which no record names the old file. created_at is
// left out of the update, so the first creation time survives. An empty owner is stored as NULL
// and find() reads it back as empty.
StoreStatus ObjectStore::record(const QString& bucket, const QString& name, const Object& object)
{
    // When two uploads of one new name race, the later record wins together with its own file.
    auto stored = m_db.change(
        QStringLiteral("INSERT INTO objects(id, bucket, name, owner, mime, cache_control, size, etag, created_at,"
                       " updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                       " ON CONFLICT(bucket, name) DO UPDATE SET id = excluded.id, owner = excluded.owner,"
                       " mime = excluded.mime, cache_control = excluded.cache_control, size = excluded.size,"
                       " etag = excluded.etag, updated_at = excluded.updated_at"),
        {object.id, bucket, name, object.owner.isEmpty() ? QVariant() : QVariant(object.owner), object.mime,
         object.cacheControl, object.size, object.etag, object.createdAt, object.updatedAt});
    if (!stored) return StoreStatus::failure(stored.error());
    return Done{};
}

QStringList ObjectStore::removeFiles(const QStringList& ids) const
{
    QStringList left;
    for (const QString& id : ids) {
        QFile file(fileOf(id));
        // A file that is already gone counts as removed, so the returned ids can be passed in
        // again for another try.
        if (file.exists() && !file.remove()) left.append(id);
    }
    return left;
}
