#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QTimer>

#include <algorithm>

// How long the event loop went at most without running a 10 ms timer (what a user of the panel
// or the paste menu would wait for an answer at worst), and how far the peak memory rose, from the
// probe's start.
class EventLoopProbe {
public:
    EventLoopProbe()
    {
        resetPeakMemory();
        m_residentBefore = statusKiB("VmRSS");
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.elapsed();
            m_longestGap = std::max(m_longestGap, now - m_last);
            m_last = now;
        });
        m_clock.start();
        m_timer.start();
    }
    qint64 longestGapMs() const { return std::max(m_longestGap, m_clock.elapsed() - m_last); }
    qint64 peakGrowthKiB() const { return statusKiB("VmHWM") - m_residentBefore; }

    // Empty when the event loop never stood still for a second and the peak memory rose by less
    // than 64 MiB, else what went wrong; logs both figures for `what`.
    QString problem(const QString& what) const
    {
        const qint64 gap = longestGapMs();
        const qint64 growth = peakGrowthKiB();
        qInfo("%s: the event loop stood still for %lld ms at most; peak memory %lld KiB above the start",
              qPrintable(what), gap, growth);
        if (gap >= 1000) return QStringLiteral("the event loop stood still for %1 ms").arg(gap);
        if (growth >= 64 * 1024) return QStringLiteral("memory grew by %1 KiB").arg(growth);
        return {};
    }

    // Lets VmHWM start again from the resident size now, so that each row sees its own peak.
    static void resetPeakMemory()
    {
        QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
        if (clearRefs.open(QIODevice::WriteOnly)) clearRefs.write("5");
    }

    // A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), -1 when unknown.
    static qint64 statusKiB(const QByteArray& field)
    {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly)) return -1;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith(field + ':'))
                return line.mid(field.size() + 1).trimmed().split(' ').first().toLongLong();
        }
        return -1;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longestGap = 0;
    qint64 m_residentBefore = 0;
};
