#pragma once

#include "Database.h"

#include <QStringList>

// Stored objects: the record in the database, the bytes in a file named by the object's id in
// the objects folder (shared by every instance of one deployment).
class ObjectStore {
public:
    struct Object {
        QString id;
        QString owner;
        QString mime;
        QString cacheControl;
        qint64 size = 0;
        QString etag;
        qint64 createdAt = 0;
        qint64 updatedAt = 0;
    };

    ObjectStore(Database& database, QString folder);

    QString folder() const { return m_folder; }
    QString fileOf(const QString& id) const;

    StoreResult<std::optional<Object>> find(const QString& bucket, const QString& name);
    // Records the object under its name, replacing the record of an object of that name.
    StoreStatus record(const QString& bucket, const QString& name, const Object& object);
    // Removes the files of deleted records; the ids whose files could not be removed.
    QStringList removeFiles(const QStringList& ids) const;

private:
    Database& m_db;
    QString m_folder;
};
