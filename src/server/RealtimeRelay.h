#pragma once

#include "Database.h"

#include <QJsonObject>
#include <QObject>
#include <QSqlDriver>
#include <functional>

// Carries realtime messages between trov-server instances that share one PostgreSQL database:
// NOTIFY on the channel "trov_realtime", heard on a connection of its own. A message larger
// than a notification may be travels by reference to a row of realtime_payloads.
class RealtimeRelay : public QObject {
    Q_OBJECT
public:
    explicit RealtimeRelay(Database& database);

    [[nodiscard]] bool start(QString* error);

    // Sends a message to every other instance.
    StoreStatus publish(const QJsonObject& message);

    // A message another instance published.
    std::function<void(const QJsonObject&)> onMessage;

    // The largest notification sent as it is (PostgreSQL's limit is 8000 bytes).
    static constexpr qsizetype maxInline = 7900;

private:
    void heard(const QString& name, QSqlDriver::NotificationSource source, const QVariant& payload);

    Database& m_database;
    Database m_listener;
    QString m_origin;
    quint64 m_published = 0;
};
