#pragma once

#include "Database.h"
#include "RowStore.h"

#include <QObject>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Writes REST inserts on a thread with a database connection of its own, so that the socket
// thread never waits for the disk. The inserts that arrive while one commit is on its way to
// the disk go together into the next transaction (a group commit), each in a savepoint of its
// own so that a refused one leaves the others; each hears of its outcome only after the commit.
class RowWriter : public QObject {
    Q_OBJECT
public:
    using Outcome = StoreResult<std::optional<RowStore::Refusal>>;

    RowWriter();
    ~RowWriter() override;

    // Opens the thread's connection to the database `like` has open.
    [[nodiscard]] bool start(const Database& like, QString* error);

    // Inserts every row or none; `done` runs on this object's thread once the rows are on disk
    // (or refused, or failed).
    void insert(const Table& table, QList<QVariantMap> rows, std::function<void(const Outcome&)> done);

    // Most inserts one transaction carries.
    static constexpr int maxBatch = 128;

private:
    struct Job {
        const Table* table;
        QList<QVariantMap> rows;
        std::function<void(const Outcome&)> done;
    };
    void work(const Database& like, QString* error);
    void commit(Database& database, RowStore& store, std::vector<Job>& batch);

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_queue;
    enum class State { Opening, Open, Failed } m_state = State::Opening;
    bool m_stopping = false;
};
