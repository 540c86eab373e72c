#pragma once

#include <QString>
#include <utility>
#include <variant>

// What a storage call gives back: its value, or why the database refused. Callers must look:
// a statement that fails unseen leaves a code usable or a token unrevoked.
template <class T>
class [[nodiscard]] StoreResult {
public:
    using Value = T;

    StoreResult(T value)
        : m_state(std::move(value))
    {
    }
    static StoreResult failure(QString error) { return StoreResult(Failure{std::move(error)}); }

    bool ok() const { return std::holds_alternative<T>(m_state); }
    explicit operator bool() const { return ok(); }
    const T& value() const { return std::get<T>(m_state); }
    T& value() { return std::get<T>(m_state); }
    const T& operator*() const { return value(); }
    const T* operator->() const { return &value(); }
    QString error() const { return ok() ? QString() : std::get<Failure>(m_state).error; }

private:
    struct Failure {
        QString error;
    };
    explicit StoreResult(Failure failure)
        : m_state(std::move(failure))
    {
    }
    std::variant<T, Failure> m_state;
};

// The outcome of a change that gives back nothing but success.
struct Done {};
using StoreStatus = StoreResult<Done>;
