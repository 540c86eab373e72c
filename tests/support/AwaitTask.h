#pragma once

#include <QCoroTask>
#include <QEventLoop>

#include <optional>

// Runs the event loop until `task` has finished and returns its result. The one way tests wait
// for a coroutine (QCoro::waitFor needs default-constructible results, which Expected is not).
template <typename T>
T awaitTask(QCoro::Task<T>&& task)
{
    std::optional<T> result;
    QEventLoop loop;
    auto runner = [](QCoro::Task<T> inner, std::optional<T>& out, QEventLoop& l) -> QCoro::Task<> {
        out.emplace(co_await inner);
        l.quit();
    }(std::move(task), result, loop);
    if (!result) loop.exec();
    return std::move(*result);
}

inline void awaitTask(QCoro::Task<>&& task)
{
    bool done = false;
    QEventLoop loop;
    auto runner = [](QCoro::Task<> inner, bool& finished, QEventLoop& l) -> QCoro::Task<> {
        co_await inner;
        finished = true;
        l.quit();
    }(std::move(task), done, loop);
    if (!done) loop.exec();
}
