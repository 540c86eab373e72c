#pragma once

#include "DiagFlushResult.h"
#include "DiagQueue.h"

#include "QuorrelCore/DiagEvent.h"
#include "QuorrelCore/DiagFlushPolicy.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

class DiagWorker;
class QThread;

// The user's access token, valid for at least another minute, or none. Called on the
// thread of the engine's token context (the main thread).
using DiagTokenProvider = std::function<QCoro::Task<std::optional<QString>>()>;

// Turns recorded events into spooled batches and batches into uploads. All state lives on
// a worker thread "trov.diag" with its own event loop; every operation hands its work to
// that thread and returns at once (except persistForTermination), and the work runs in
// call order.
class DiagEngine {
public:
    struct Settings {
        QString spoolDirectory;
        QString defaultsFile;
        QUrl endpoint; // empty: uploads answer `disabled`
        DiagTokenProvider tokenProvider;
        QPointer<QObject> tokenContext; // where the provider runs; the application object when null
        std::chrono::milliseconds tickInterval{60000};
        std::chrono::milliseconds soonDelay{12000};
        std::function<qint64()> clock; // ms since 1970; the system clock when empty
    };
    // Spool and defaults under the data folder, endpoint from the service URL setting.
    static Settings standardSettings();

    explicit DiagEngine(Settings settings);
    ~DiagEngine();
    DiagEngine(const DiagEngine&) = delete;
    DiagEngine& operator=(const DiagEngine&) = delete;

    // Records one event. Reads the clock and hands off; never blocks, never fails.
    void submit(const QString& name, DiagLevel level, std::optional<QUuid> item = std::nullopt, DiagFields fields = {});

    void start(bool enabled, bool noticeShown, const QString& deviceName);
    void setEnabled(bool enabled);
    void setNoticeShown(bool shown);
    void setAccount(const std::optional<QString>& account);
    void setDeviceName(const QString& name);
    void setTokenProvider(DiagTokenProvider provider);
    void reset();
    // `completion` runs on the engine's thread.
    void flush(DiagFlushPolicy::Trigger trigger, std::function<void(DiagFlushResult)> completion = {});
    // Moves pending events to disk; waits at most one second. True when it finished.
    bool persistForTermination();
    // Blocks until everything handed over so far has run, or the timeout passed.
    bool waitUntilProcessed(std::chrono::milliseconds timeout);

    // Stops the worker thread; later calls are dropped. The destructor does this too.
    void shutDown();

private:
    void enqueue(DiagQueueNode* node);
    void perform(std::function<void(DiagWorker&)> work);
    qint64 now() const;

    std::function<qint64()> m_clock;
    DiagQueue m_queue;
    std::atomic<bool> m_wakePending{false};
    std::atomic<bool> m_stopped{false};
    QThread* m_thread = nullptr;
    DiagWorker* m_worker = nullptr;

    friend class DiagWorker;
};
