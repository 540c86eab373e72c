#pragma once

#include "Database.h"

#include <QJsonObject>
#include <QObject>
#include <QSqlDriver>
#include <QTimer>
#include <functional>
#include <memory>

// Carries realtime messages between trov-server instances that share one PostgreSQL database:
// NOTIFY on the channel "trov_realtime", heard on a connection of its own. A message larger
// than a notification may be travels by reference to a row of realtime_payloads.
class RealtimeRelay : public QObject {
    Q_OBJECT
public:
    explicit RealtimeRelay(Database& database);

    [[nodiscard]] bool start(QString* error);

    // Sends a message to every other instance, together with the others published in the same
    // turn of the event loop.
    void publish(const QJsonObject& message);

    // A message another instance published.
    std::function<void(const QJsonObject&)> onMessage;

    // The largest notification sent as it is (PostgreSQL's limit is 8000 bytes).
    static constexpr qsizetype maxInline = 7900;
    // The name the listening connection has in pg_stat_activity.
    static QString listenerName() { return QStringLiteral("trov-server-listener"); }

private:
    [[nodiscard]] bool listen(QString* error);
    void heard(const QString& name, QSqlDriver::NotificationSource source, const QVariant& payload);
    // Notices a listening connection the database has dropped, and opens another.
    void checkListener();
    void flush();
    StoreStatus send(const QList<QByteArray>& texts);

    Database& m_database;
    // Notifications go out on a connection of their own: they need not wait for the disk.
    Database m_publisher;
    std::unique_ptr<Database> m_listener;
    QString m_origin;
    quint64 m_published = 0;
    QList<QByteArray> m_pending;
    QTimer m_flush;
    QTimer m_check;
};
