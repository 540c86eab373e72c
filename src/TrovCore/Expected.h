/*
 * Holds either a result or an error in one object. Both constructors are implicit, so a function
 * can return either one directly. Callers test the object as a bool and then read the value or the
 * error. The form for void keeps only an optional error, and its default constructor means
 * success.
 */
#pragma once

#include <optional>
#include <utility>
#include <variant>

// A value or the error that prevented it; the result type of every fallible operation of
// the core libraries. T and E must be different types.
template <typename T, typename E>
class [[nodiscard]] Expected {
public:
    Expected(T value)
        : m_state(std::in_place_index<0>, std::move(value))
    {
    }
    Expected(E error)
        : m_state(std::in_place_index<1>, std::move(error))
    {
    }

    bool has_value() const { return m_state.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // std::get throws std::bad_variant_access when the object holds the error instead.
    T& value() & { return std::get<0>(m_state); }
    const T& value() const& { return std::get<0>(m_state); }
    // Lets a value that cannot be copied, such as FixedKey, be moved out.
    T&& value() && { return std::get<0>(std::move(m_state)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const { return std::get<1>(m_state); }

private:
    std::variant<T, E> m_state;
};

template <typename E>
class [[nodiscard]] Expected<void, E> {
public:
    Expected() = default;
    Expected(E error)
        : m_error(std::move(error))
    {
    }

    bool has_value() const { return !m_error.has_value(); }
    explicit operator bool() const { return has_value(); }
    // Call only after has_value() gave false; on success the optional is empty.
    const E& error() const { return *m_error; }

private:
    std::optional<E> m_error;
};
