/*
 * Ends a sleep early by restarting its timer at zero, so a cancelled or interrupted wait still
 * finishes through the timer's own timeout, from the event loop.
 */
#include "LoopToken.h"

#include <QTimer>

#include <QCoroTimer>

void LoopToken::cancel()
{
    if (m_cancelled) return;
    m_cancelled = true;
    Q_EMIT cancelled();
}

QCoro::Task<bool> LoopToken::sleep(std::chrono::milliseconds duration)
{
    if (m_cancelled) co_return false;
    QTimer timer;
    timer.setSingleShot(true);
    connect(this, &LoopToken::cancelled, &timer, [&timer]() { timer.start(0); });
    connect(this, &LoopToken::sleepInterrupted, &timer, [&timer]() { timer.start(0); });
    timer.start(duration);
    co_await qCoro(timer).waitForTimeout();
    co_return !m_cancelled;
}
