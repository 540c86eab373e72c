#include "RealtimeRelay.h"

#include "Timestamps.h"

#include <QJsonDocument>
#include <QUuid>
#include <cstdio>

namespace {
const QString channelName = QStringLiteral("trov_realtime");
}

RealtimeRelay::RealtimeRelay(Database& database)
    : m_database(database)
    , m_origin(QUuid::createUuid().toString(QUuid::Id128))
{
}

bool RealtimeRelay::start(QString* error)
{
    if (!m_listener.connectPostgres(m_database.address(), error)) return false;
    QSqlDriver* driver = m_listener.connection().driver();
    connect(driver, &QSqlDriver::notification, this, &RealtimeRelay::heard);
    if (!driver->subscribeToNotification(channelName)) {
        *error = QStringLiteral("cannot listen on %1").arg(channelName);
        return false;
    }
    return true;
}

StoreStatus RealtimeRelay::publish(const QJsonObject& message)
{
    QJsonObject envelope = message;
    envelope.insert(QStringLiteral("origin"), m_origin);
    QByteArray text = QJsonDocument(envelope).toJson(QJsonDocument::Compact);
    if (text.size() > maxInline) {
        auto stored = m_database.run(
            QStringLiteral("INSERT INTO realtime_payloads(body, created_at) VALUES(?, ?) RETURNING id"),
            {QString::fromUtf8(text), Timestamps::nowMicros()});
        if (!stored) return StoreStatus::failure(stored.error());
        if (!stored.value().next()) return StoreStatus::failure(QStringLiteral("no id for the realtime payload"));
        const qint64 id = stored.value().value(0).toLongLong();
        stored.value().finish();
        text = QJsonDocument(QJsonObject{{QStringLiteral("origin"), m_origin}, {QStringLiteral("ref"), id}})
                   .toJson(QJsonDocument::Compact);
        // Every instance has read a payload within seconds; a minute is ample.
        if (++m_published % 64 == 0) {
            auto pruned = m_database.change(QStringLiteral("DELETE FROM realtime_payloads WHERE created_at < ?"),
                                            {Timestamps::nowMicros() - 60 * 1000000LL});
            if (!pruned) return StoreStatus::failure(pruned.error());
        }
    }
    auto sent = m_database.run(QStringLiteral("SELECT pg_notify(?, ?)"), {channelName, QString::fromUtf8(text)});
    if (!sent) return StoreStatus::failure(sent.error());
    return Done{};
}

void RealtimeRelay::heard(const QString& name, QSqlDriver::NotificationSource, const QVariant& payload)
{
    if (name != channelName || !onMessage) return;
    QJsonObject message = QJsonDocument::fromJson(payload.toString().toUtf8()).object();
    if (message.value(QStringLiteral("origin")).toString() == m_origin) return;
    if (message.contains(QStringLiteral("ref"))) {
        auto stored = m_listener.run(QStringLiteral("SELECT body FROM realtime_payloads WHERE id = ?"),
                                     {message.value(QStringLiteral("ref")).toInteger()});
        if (!stored || !stored.value().next()) {
            std::fprintf(stderr, "trov-server: a relayed realtime message is gone: %s\n", qPrintable(stored.error()));
            return;
        }
        message = QJsonDocument::fromJson(stored.value().value(0).toString().toUtf8()).object();
    }
    onMessage(message);
}
