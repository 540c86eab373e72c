/*
 * Moves inserts from the calling thread to one worker thread and brings their outcomes back.
 * insert() queues a job under m_mutex, work() takes a batch and releases the mutex, and commit()
 * writes it and posts each callback to this object's thread. start() must have returned true
 * first, as otherwise no thread serves the queue. That object's thread needs a running event loop
 * for the callbacks to arrive.
 */
#include "RowWriter.h"

#include <QMetaObject>

RowWriter::RowWriter() = default;

RowWriter::~RowWriter()
{
    {
        // Stopping takes precedence over queued work: a batch under way is finished, but jobs
        // still in the queue are dropped and their callbacks do not run.
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
}

bool RowWriter::start(const Database& like, QString* error)
{
    m_thread = std::thread([this, &like, error] { work(like, error); });
    std::unique_lock lock(m_mutex);
    // The worker uses `like` and `error` only before it leaves Opening, so waiting here keeps both
    // references valid for as long as it needs them.
    m_wake.wait(lock, [this] { return m_state != State::Opening; });
    if (m_state == State::Open) return true;
    lock.unlock();
    m_thread.join();
    return false;
}

void RowWriter::insert(const Table& table, QList<QVariantMap> rows, std::function<void(const Outcome&)> done)
{
    {
        const std::lock_guard lock(m_mutex);
        // Only the table's address is kept, so the table must outlive the job.
        m_queue.push_back(Job{&table, std::move(rows), std::move(done)});
    }
    m_wake.notify_one();
}

void RowWriter::work(const Database& like, QString* error)
{
    // Qt ties a SQL connection to the thread that created it, so it is opened here rather than in
    // start().
    Database database;
    const bool opened = database.openLike(like, error);
    {
        const std::lock_guard lock(m_mutex);
        m_state = opened ? State::Open : State::Failed;
    }
    m_wake.notify_all();
    if (!opened) return;
    RowStore store(database);
    std::vector<Job> batch;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) return;
            // If 300 jobs are waiting, they go out as 128, 128 and 44.
            while (!m_queue.empty() && int(batch.size()) < maxBatch) {
                batch.push_back(std::move(m_queue.front()));
                m_queue.pop_front();
            }
        }
        commit(database, store, batch);
        batch.clear();
    }
}

void RowWriter::commit(Database& database, RowStore& store, std::vector<Job>& batch)
{
    std::vector<Outcome> outcomes;
    outcomes.reserve(batch.size());
    {
        Database::Transaction transaction(database);
        // Why the whole batch failed, once it has.
        QString broken = transaction.error();
        for (const Job& job : batch) {
            // Once the transaction is broken, the remaining jobs fail untried but still add an
            // outcome, because outcomes and batch are paired by index below.
            if (!broken.isEmpty()) {
                outcomes.push_back(Outcome::failure(broken));
                continue;
            }
            if (auto marked = database.command(QStringLiteral("SAVEPOINT row_writer")); !marked) {
                broken = marked.error();
                outcomes.push_back(Outcome::failure(broken));
                continue;
            }
            Outcome inserted = store.insertWithin(*job.table, job.rows);
            // Both a refusal and a failure may leave some of the job's rows written, so either one
            // rolls back to the savepoint.
            const bool keep = inserted && !inserted.value();
            auto ended = database.command(keep ? QStringLiteral("RELEASE SAVEPOINT row_writer")
                                              : QStringLiteral("ROLLBACK TO SAVEPOINT row_writer"));
            if (!ended) broken = ended.error();
            outcomes.push_back(std::move(inserted));
        }
        if (broken.isEmpty()) {
            if (auto committed = transaction.commit(); !committed) broken = committed.error();
        }
        // Nothing of a failed batch is on disk: what was kept in it failed too.
        if (!broken.isEmpty()) {
            for (Outcome& outcome : outcomes) {
                // Jobs already refused or failed keep their own, more exact reason.
                if (outcome && !outcome.value()) outcome = Outcome::failure(broken);
            }
        }
    }
    for (size_t i = 0; i < batch.size(); ++i) {
        QMetaObject::invokeMethod(
            this, [done = std::move(batch[i].done), outcome = std::move(outcomes[i])] { done(outcome); },
            Qt::QueuedConnection);
    }
}
