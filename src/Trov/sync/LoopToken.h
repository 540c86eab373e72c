#pragma once

#include <QObject>

#include <QCoroSignal>
#include <QCoroTask>

#include <chrono>
#include <memory>

// The cancellation handle of one background loop. The loop holds it by shared pointer and
// checks it after every suspension; cancel() also ends a running sleep at once.
class LoopToken : public QObject {
    Q_OBJECT
public:
    static std::shared_ptr<LoopToken> create() { return std::make_shared<LoopToken>(); }

    bool isCancelled() const { return m_cancelled; }
    void cancel();

    // False when the token was cancelled before or during the sleep.
    QCoro::Task<bool> sleep(std::chrono::milliseconds duration);
    // Ends a running sleep early; the loop goes on. Nothing when no sleep runs.
    void interruptSleep() { Q_EMIT sleepInterrupted(); }

    // Sleeps until `sender` emits `signal`, with no timer running meanwhile. False when the token
    // was cancelled before or during the wait.
    template <typename Sender, typename Signal>
    QCoro::Task<bool> waitFor(const Sender* sender, Signal signal)
    {
        if (m_cancelled) co_return false;
        // Either wake-up resumes the loop from the event loop, never from inside the emitter;
        // what is still queued when the wait is over goes with `context`.
        QObject context;
        const auto wakeLater = [this]() { Q_EMIT woken(); };
        connect(this, &LoopToken::cancelled, &context, wakeLater, Qt::QueuedConnection);
        connect(sender, signal, &context, wakeLater, Qt::QueuedConnection);
        co_await qCoro(this, &LoopToken::woken);
        co_return !m_cancelled;
    }

Q_SIGNALS:
    void cancelled();
    void sleepInterrupted();
    // Ends a waitFor().
    void woken();

private:
    bool m_cancelled = false;
};

// Cancels the loop a handle refers to and forgets it.
inline void cancelLoop(std::shared_ptr<LoopToken>& token)
{
    if (token) token->cancel();
    token.reset();
}
