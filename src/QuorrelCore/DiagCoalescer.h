#pragma once

#include "DiagEvent.h"

#include <QList>
#include <QString>

#include <map>
#include <optional>

// Folds repeats of an event within a short window into one event with a count, and limits
// how many events of one name are accepted per rate window. Time comes only from the events
// and the `now` arguments. Not thread-safe; the engine uses it on its queue only.
class DiagCoalescer {
public:
    struct AddResult {
        QList<DiagEvent> ready;
        bool isNewRecord = false;
    };

    DiagCoalescer(qint64 windowMs, int perNameLimit, qint64 rateWindowMs);

    bool hasHeld() const { return m_held.has_value(); }
    AddResult add(const DiagEvent& event);
    QList<DiagEvent> expire(qint64 now);
    QList<DiagEvent> drain(qint64 now);
    void reset();

    static bool sameShape(const DiagEvent& a, const DiagEvent& b);

private:
    struct Bucket {
        qint64 start = 0;
        int count = 0;
        int dropped = 0;
    };

    static DiagEvent dropReport(const QString& name, qint64 time, int count);

    qint64 m_window;
    int m_perNameLimit;
    qint64 m_rateWindow;
    std::optional<DiagEvent> m_held;
    std::map<QString, Bucket> m_buckets;
};
