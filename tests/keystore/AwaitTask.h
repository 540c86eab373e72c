#pragma once

#include <QCoroTask>
#include <QEventLoop>

#include <optional>

// Runs the event loop until `task` has finished and returns its result. QCoro::waitFor needs
// default-constructible results, which Expected is not.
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
