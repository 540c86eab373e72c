#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

// Diagnostic events on disk as JSON-lines batches: one open batch ("open.jsonl") that grows
// and sealed batches ("batch-<uuid>.jsonl") that wait for upload. Bounded by count and age;
// a batch never mixes accounts. Never reports errors: failures drop the data concerned.
// Folder 0700, files 0600. Not thread-safe; the engine uses it on its queue only.
class DiagSpool {
public:
    struct Header {
        int h = 1;
        QString acct;
        qint64 created = 0;
    };
    struct Batch {
        QString id;
        QString path;
        QString account;
        qint64 created = 0;
        friend bool operator==(const Batch&, const Batch&) = default;
    };
    struct Contents {
        QString account;
        QList<QByteArray> events;
    };
    using Clock = std::function<qint64()>; // ms since 1970

    static constexpr int headerReadLimit = 512;

    // Runs the start-up recovery: a leftover open batch is sealed (or deleted when unreadable).
    DiagSpool(QString directory, int maxSealed, qint64 maxAgeSeconds, int sealEvents, qint64 sealBytes, Clock now = {});

    void append(const QList<QByteArray>& lines, const QString& account);
    std::optional<QString> seal();
    bool hasOpenEvents() const { return m_openHeader.has_value() && m_openEvents > 0; }
    QList<Batch> sealedBatches();
    std::optional<Contents> read(const Batch& batch) const;
    void remove(const Batch& batch);
    int evicted() const { return m_evicted; }
    int takeEvicted();
    void reset();

    const QString& directory() const { return m_directory; }
    QString openFilePath() const;

private:
    static std::optional<Header> readHeader(const QString& path);
    static std::optional<Header> decodeHeader(const QByteArray& line);
    void applyCaps();
    void closeOpenBatch();

    QString m_directory;
    int m_maxSealed;
    qint64 m_maxAgeMs;
    int m_sealEvents;
    qint64 m_sealBytes;
    Clock m_now;
    std::optional<Header> m_openHeader;
    int m_openEvents = 0;
    qint64 m_openBytes = 0;
    int m_evicted = 0;
};
