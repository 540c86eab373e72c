/*
 * Passes JSON messages between processes through PostgreSQL NOTIFY, with one connection for
 * sending and another for listening. publish() only queues; a zero-delay timer then has flush()
 * send the queue in batches once control is back in the event loop. heard() takes what arrives,
 * drops what this process sent itself and hands the rest to onMessage. start() has to succeed
 * first, since it opens both connections and starts the timer that replaces a lost listener.
 * Delivery is best effort: a failed batch is reported and not retried.
 */
#include "RealtimeRelay.h"

#include "Timestamps.h"

#include <QJsonDocument>
#include <QUuid>
#include <cstdio>

namespace {
const QString channelName = QStringLiteral("trov_realtime");
// How often the listening connection is checked.
constexpr int checkIntervalMs = 1000;
// Notifications in one statement.
constexpr int maxPerStatement = 64;
} // namespace

RealtimeRelay::RealtimeRelay(Database& database)
    : m_database(database)
    , m_origin(QUuid::createUuid().toString(QUuid::Id128))
{
    // Single-shot with no delay: it fires after the current event handler returns, so a burst of
    // publish() calls ends in one flush().
    m_flush.setSingleShot(true);
    m_flush.setInterval(0);
    connect(&m_flush, &QTimer::timeout, this, &RealtimeRelay::flush);
    m_check.setInterval(checkIntervalMs);
    connect(&m_check, &QTimer::timeout, this, &RealtimeRelay::checkListener);
}

bool RealtimeRelay::start(QString* error)
{
    if (!m_publisher.connectPostgres(m_database.address(), error, QStringLiteral("trov-server-publisher")))
        return false;
    // A realtime message is gone with a lost connection anyway; its NOTIFY need not reach the disk.
    if (auto relaxed = m_publisher.run(QStringLiteral("SELECT set_config('synchronous_commit', 'off', false)")); !relaxed) {
        *error = relaxed.error();
        return false;
    }
    if (!listen(error)) return false;
    // Started last, so after a failed start() nothing tries to reconnect by itself.
    m_check.start();
    return true;
}

bool RealtimeRelay::listen(QString* error)
{
    auto listener = std::make_unique<Database>();
    if (!listener->connectPostgres(m_database.address(), error, listenerName())) return false;
    QSqlDriver* driver = listener->connection().driver();
    // Connected before subscribing, so the slot is in place when the channel goes live. m_listener
    // is replaced only on success; on failure the new connection is destroyed with its unique_ptr.
    connect(driver, &QSqlDriver::notification, this, &RealtimeRelay::heard);
    if (!driver->subscribeToNotification(channelName)) {
        *error = QStringLiteral("cannot listen on %1").arg(channelName);
        return false;
    }
    m_listener = std::move(listener);
    return true;
}

void RealtimeRelay::checkListener()
{
    // When an earlier attempt left no listener, the probe is skipped and the tick goes straight to
    // listen().
    if (m_listener) {
        auto alive = m_listener->run(QStringLiteral("SELECT 1"));
        if (alive) return;
        std::fprintf(stderr, "trov-server: the realtime listener lost its connection: %s\n",
                     qPrintable(alive.error()));
        m_listener.reset();
    }
    // Messages sent meanwhile are lost here, as for a client whose socket dropped.
    if (QString problem; !listen(&problem))
        std::fprintf(stderr, "trov-server: cannot listen for realtime messages again: %s\n", qPrintable(problem));
    else
        std::fprintf(stderr, "trov-server: the realtime listener is back\n");
}

void RealtimeRelay::publish(const QJsonObject& message)
{
    QJsonObject envelope = message;
    // PostgreSQL notifies the sender's own listening session too; this mark lets heard() recognise
    // the echo and drop it.
    envelope.insert(QStringLiteral("origin"), m_origin);
    m_pending.append(QJsonDocument(envelope).toJson(QJsonDocument::Compact));
    if (!m_flush.isActive()) m_flush.start();
}

void RealtimeRelay::flush()
{
    // Clients here already have these; the others miss them, as after a dropped socket.
    while (!m_pending.isEmpty()) {
        const QList<QByteArray> texts = m_pending.mid(0, maxPerStatement);
        // Taken off before sending, so a failing batch is dropped and the loop still ends. 150
        // queued messages go out as 64, 64 and 22.
        m_pending.remove(0, texts.size());
        if (const auto sent = send(texts); !sent)
            std::fprintf(stderr, "trov-server: realtime relay: %s\n", qPrintable(sent.error()));
    }
}

StoreStatus RealtimeRelay::send(const QList<QByteArray>& texts)
{
    QStringList calls;
    QVariantList values;
    // A copy, because a long text is replaced below by its short reference.
    for (QByteArray text : texts) {
        if (text.size() > maxInline) {
            // Stored ahead of the NOTIFY, so a listener that gets the id can look the row up. A
            // text of 7900 bytes still goes inline, one of 7901 is stored.
            auto stored = m_publisher.run(
                QStringLiteral("INSERT INTO realtime_payloads(body, created_at) VALUES(?, ?) RETURNING id"),
                {QString::fromUtf8(text), Timestamps::nowMicros()});
            // An error here returns before pg_notify, so the whole batch goes unsent, short texts
            // included.
            if (!stored) return StoreStatus::failure(stored.error());
            if (!stored.value().next()) return StoreStatus::failure(QStringLiteral("no id for the realtime payload"));
            const qint64 id = stored.value().value(0).toLongLong();
            stored.value().finish();
            text = QJsonDocument(QJsonObject{{QStringLiteral("origin"), m_origin}, {QStringLiteral("ref"), id}})
                       .toJson(QJsonDocument::Compact);
            // Every instance has read a payload within seconds; a minute is ample.
            if (++m_published % 64 == 0) {
                auto pruned = m_publisher.change(QStringLiteral("DELETE FROM realtime_payloads WHERE created_at < ?"),
                                                 {Timestamps::nowMicros() - 60 * 1000000LL});
                if (!pruned) return StoreStatus::failure(pruned.error());
            }
        }
        calls.append(QStringLiteral("pg_notify(?, ?)"));
        values += {channelName, QString::fromUtf8(text)};
    }
    auto sent = m_publisher.run(QStringLiteral("SELECT ") + calls.join(QStringLiteral(", ")), values);
    if (!sent) return StoreStatus::failure(sent.error());
    return Done{};
}

void RealtimeRelay::heard(const QString& name, QSqlDriver::NotificationSource, const QVariant& payload)
{
    if (name != channelName || !onMessage || !m_listener) return;
    QJsonObject message = QJsonDocument::fromJson(payload.toString().toUtf8()).object();
    // Tested before the lookup, which is why a reference carries the origin too: own payloads are
    // not read back.
    if (message.value(QStringLiteral("origin")).toString() == m_origin) return;
    if (message.contains(QStringLiteral("ref"))) {
        auto stored = m_listener->run(QStringLiteral("SELECT body FROM realtime_payloads WHERE id = ?"),
                                      {message.value(QStringLiteral("ref")).toInteger()});
        if (!stored || !stored.value().next()) {
            std::fprintf(stderr, "trov-server: a relayed realtime message is gone: %s\n", qPrintable(stored.error()));
            return;
        }
        message = QJsonDocument::fromJson(stored.value().value(0).toString().toUtf8()).object();
    }
    onMessage(message);
}
