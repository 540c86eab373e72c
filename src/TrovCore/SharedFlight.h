#pragma once

#include <QObject>

#include <QCoroSignal>
#include <QCoroTask>

#include <memory>
#include <optional>

class SharedFlightSignal : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void landed();
};

// One running operation whose result any number of callers wait for ("single flight").
// cancel() releases every waiter with nothing; the operation's own result is then ignored.
template <typename T>
class SharedFlight {
public:
    explicit SharedFlight(QCoro::Task<T>&& operation)
        : m_state(std::make_shared<State>())
    {
        run(m_state, std::move(operation));
    }

    bool isCancelled() const { return m_state->cancelled; }

    void cancel()
    {
        if (m_state->landed) return;
        m_state->cancelled = true;
        m_state->landed = true;
        Q_EMIT m_state->signal.landed();
    }

    // The operation's result, or nothing when the flight was cancelled.
    QCoro::Task<std::optional<T>> wait() const
    {
        auto state = m_state;
        while (!state->landed) co_await qCoro(&state->signal, &SharedFlightSignal::landed);
        if (state->cancelled) co_return std::nullopt;
        co_return std::optional<T>(state->result); // a copy for every waiter
    }

private:
    struct State {
        SharedFlightSignal signal;
        bool landed = false;
        bool cancelled = false;
        std::optional<T> result;
    };

    static QCoro::Task<> run(std::shared_ptr<State> state, QCoro::Task<T> operation)
    {
        T result = co_await std::move(operation);
        if (state->landed) co_return;
        state->result = std::move(result);
        state->landed = true;
        Q_EMIT state->signal.landed();
    }

    std::shared_ptr<State> m_state;
};
