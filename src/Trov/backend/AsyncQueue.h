#pragma once

#include <QTimer>

#include <QCoroTask>

#include <coroutine>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

// A stream of values between one producer and one consumer on the same thread:
//
//     while (auto status = co_await stream->next()) { ... }
//
// next() gives nothing once the stream is closed and drained. The producer keeps its end
// with push()/close(); values pushed before anybody waits are kept in order.
template <typename T>
class AsyncQueue {
public:
    AsyncQueue() = default;
    ~AsyncQueue() { close(); }
    AsyncQueue(const AsyncQueue&) = delete;
    AsyncQueue& operator=(const AsyncQueue&) = delete;

    void push(T value)
    {
        if (m_state->closed) return;
        m_state->items.push_back(std::move(value));
        wake();
    }

    void close()
    {
        if (m_state->closed) return;
        m_state->closed = true;
        wake();
    }

    bool isClosed() const { return m_state->closed; }

    QCoro::Task<std::optional<T>> next()
    {
        auto state = m_state; // the coroutine keeps the state alive even if the queue goes away
        while (state->items.empty() && !state->closed) co_await Waiter{state.get()};
        if (state->items.empty()) co_return std::nullopt;
        T value = std::move(state->items.front());
        state->items.pop_front();
        co_return value;
    }

private:
    struct State {
        std::deque<T> items;
        bool closed = false;
        std::coroutine_handle<> waiter;
    };

    struct Waiter {
        State* state;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
        void await_resume() const noexcept { }
    };

    // Resumes the consumer from the event loop, never inside push(), so producers are not re-entered.
    void wake()
    {
        if (!m_state->waiter) return;
        auto handle = std::exchange(m_state->waiter, nullptr);
        QTimer::singleShot(0, [handle]() { handle.resume(); });
    }

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Pushes `value` to every stream whose consumer still holds it, forgetting the others.
template <typename T>
void pushToLiveStreams(std::vector<std::weak_ptr<AsyncQueue<T>>>& streams, const T& value)
{
    for (auto it = streams.begin(); it != streams.end();) {
        if (auto stream = it->lock()) {
            stream->push(value);
            ++it;
        } else {
            it = streams.erase(it);
        }
    }
}
