#pragma once

#include "common/async.h"

#include <functional>
#include <utility>

namespace corvida {

// A started call: its result, which any number of coroutines may await (each
// gets the value or the same failure), and its cancel. Cancel only asks the
// call to stop; the result then fails with the call's own error ("Request
// cancelled." for an LLM call). Copies share the call.
template <typename T>
class RequestHandle {
public:
    RequestHandle(SharedResult<T> future, std::function<void()> cancel)
        : m_future(std::move(future)), m_cancel(std::move(cancel))
    {
    }

    const SharedResult<T> &future() const { return m_future; }
    bool isFinished() const { return m_future.isFinished(); }

    void cancel() const
    {
        if (m_cancel) {
            m_cancel();
        }
    }

    // co_await handle; is co_await handle.future();
    auto operator co_await() const noexcept { return m_future.operator co_await(); }

private:
    SharedResult<T> m_future;
    std::function<void()> m_cancel;
};

} // namespace corvida
