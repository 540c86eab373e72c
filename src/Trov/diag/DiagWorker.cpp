#include "DiagWorker.h"

#include "DiagLog.h"

#include "QuorrelCore/DiagSanitizer.h"

#include <QDateTime>
#include "TrovCore/HttpClient.h"

#include <QTimer>

#include <chrono>

namespace {
// Before start() the first 200 events are kept and later ones dropped.
constexpr int maxBuffered = 200;
constexpr int spoolMaxSealed = 40;
// Seven days.
constexpr qint64 spoolMaxAgeSeconds = 604800;
constexpr int spoolSealEvents = 200;
constexpr qint64 spoolSealBytes = 65536;
} // namespace

// m_settings must be declared before m_defaults, whose initializer reads it.
DiagWorker::DiagWorker(DiagEngine& engine, DiagEngine::Settings settings)
    : m_engine(engine)
    , m_settings(std::move(settings))
    , m_defaults(m_settings.defaultsFile)
{
}

DiagWorker::~DiagWorker() = default;

void DiagWorker::shutDownInThread()
{
    m_shuttingDown = true;
    delete m_http;
    m_http = nullptr;
    delete m_flushTimer;
    m_flushTimer = nullptr;
    delete m_tickTimer;
    m_tickTimer = nullptr;
}

qint64 DiagWorker::now() const { return m_engine.now(); }

DiagSpool& DiagWorker::spool()
{
    if (!m_spool) {
        m_spool = std::make_unique<DiagSpool>(m_settings.spoolDirectory, spoolMaxSealed, spoolMaxAgeSeconds,
                                              spoolSealEvents, spoolSealBytes, [this] { return now(); });
    }
    return *m_spool;
}

void DiagWorker::record(const QString& name, DiagLevel level, qint64 t, const std::optional<QUuid>& item,
                        const DiagFields& fields)
{
    // An event with an invalid name vanishes without a log line.
    if (!DiagNames::isValidName(name)) return;
    DiagEvent event;
    event.t = t;
    event.e = name;
    event.l = level;
    if (item) event.i = DiagNames::normalizedItemID(item->toString(QUuid::WithoutBraces));
    if (!fields.empty()) event.f = DiagSanitizer::sanitize(fields);
    recordEvent(event);
}

void DiagWorker::recordEvent(const DiagEvent& event)
{
    // Debug events, and events while the switch is off, go to the local log and no further.
    if (event.l == DiagLevel::debug || !m_enabled) {
        mirror(event);
        return;
    }
    if (!m_started) {
        mirror(event);
        if (m_buffered.size() < maxBuffered) m_buffered.append(event);
        return;
    }
    // A repeat that is folded into an existing record is not logged again, but adding it can still
    // make other records ready to write.
    const DiagCoalescer::AddResult added = m_coalescer.add(event);
    if (added.isNewRecord) {
        mirror(event);
        write(added.ready);
        if (m_policy.shouldScheduleSoonFlush(event)) scheduleFlush();
    } else {
        write(added.ready);
    }
}

void DiagWorker::write(const QList<DiagEvent>& events)
{
    if (!m_enabled) return;
    QList<QByteArray> lines;
    lines.reserve(events.size());
    for (const DiagEvent& event : events) {
        if (std::optional<QByteArray> line = event.jsonLine()) lines.append(*line);
    }
    // An empty account marks events recorded while signed out; flushLocked() lets them go with
    // whichever account is signed in.
    const QString account = m_account.value_or(QString());
    spool().append(lines, account);
    if (const int evicted = spool().takeEvicted(); evicted > 0) {
        DiagEvent dropped;
        dropped.t = now();
        dropped.e = QStringLiteral("diag.dropped");
        dropped.l = DiagLevel::warning;
        dropped.f = DiagFields{{QStringLiteral("name"), QStringLiteral("spool")}, {QStringLiteral("count"), evicted}};
        // Appended directly, since going through write() again could recurse.
        if (std::optional<QByteArray> line = dropped.jsonLine()) spool().append({*line}, account);
    }
}

void DiagWorker::mirror(const DiagEvent& event) const
{
    const QString text = event.localDescription();
    switch (event.l) {
    case DiagLevel::debug: qCDebug(lcDiag).noquote() << text; break;
    case DiagLevel::info: qCInfo(lcDiag).noquote() << text; break;
    case DiagLevel::warning:
    case DiagLevel::error: qCWarning(lcDiag).noquote() << text; break;
    }
}

void DiagWorker::scheduleFlush()
{
    // A running timer is left alone, so further events do not postpone the flush: with the default
    // delay it comes 12 seconds after the first one.
    if (m_flushTimer) return;
    m_flushTimer = new QTimer(this);
    m_flushTimer->setSingleShot(true);
    m_flushTimer->setTimerType(Qt::CoarseTimer);
    connect(m_flushTimer, &QTimer::timeout, this, [this] {
        // The timer is still emitting its signal, so it cannot be deleted on the spot. Clearing
        // the pointer lets the next event schedule a new flush.
        m_flushTimer->deleteLater();
        m_flushTimer = nullptr;
        flushLocked(DiagFlushPolicy::Trigger::soon, {});
    });
    m_flushTimer->start(m_settings.soonDelay);
}

void DiagWorker::tick()
{
    write(m_coalescer.expire(now()));
    ++m_ticks;
    // With the default interval of 60 seconds this comes every five minutes, and just when the
    // spool holds something.
    if (m_ticks % 5 == 0 && (spool().hasOpenEvents() || !spool().sealedBatches().isEmpty()))
        flushLocked(DiagFlushPolicy::Trigger::timer, {});
}

void DiagWorker::start(bool enabled, bool noticeShown, const QString& deviceName)
{
    m_enabled = enabled;
    m_noticeShown = noticeShown;
    m_deviceName = deviceName;
    m_policy.serverUntilMs =
        DiagFlushPolicy::pauseEndMs(m_defaults.value(QStringLiteral("diag.paused_until")).toDouble(0));
    // Must precede the replay, or recordEvent() would put the events back into the buffer.
    m_started = true;
    // Being switched off also erases what an earlier run left on disk.
    if (!m_enabled) spool().reset();
    const QList<DiagEvent> buffered = std::exchange(m_buffered, {});
    for (const DiagEvent& event : buffered) recordEvent(event);
    if (!m_tickTimer) {
        m_tickTimer = new QTimer(this);
        m_tickTimer->setTimerType(Qt::CoarseTimer);
        connect(m_tickTimer, &QTimer::timeout, this, &DiagWorker::tick);
        m_tickTimer->start(m_settings.tickInterval);
    }
}

// Switching off throws away what is pending in memory and, once started, on disk. Switching on
// needs nothing more, as the tick timer keeps running.
void DiagWorker::setEnabled(bool enabled)
{
    m_enabled = enabled;
    if (enabled) return;
    m_coalescer.reset();
    m_buffered.clear();
    if (m_started) spool().reset();
    delete m_flushTimer;
    m_flushTimer = nullptr;
}

void DiagWorker::setAccount(const std::optional<QString>& account)
{
    if (account == m_account) return;
    // Pending events are written and sealed under the old account before it changes, so that no
    // batch mixes two accounts.
    write(m_coalescer.drain(now()));
    if (m_started && m_enabled) spool().seal();
    m_account = account;
}

// Clears events and the failure backoff, but leaves a pause set by the server in force.
void DiagWorker::reset()
{
    m_coalescer.reset();
    m_buffered.clear();
    if (m_started) spool().reset();
    m_failures = 0;
    m_policy.backoffUntilMs = 0;
}

void DiagWorker::persistForTermination()
{
    write(m_coalescer.drain(now()));
    // Sealed batches are what a later run looks for when it uploads.
    if (m_started && m_enabled) spool().seal();
}
