// The coroutine vocabulary every subsystem shares: one io_context, one
// thread, C++20 coroutines. Asio failures are taken as values with
// as_tuple, never as exceptions.
#ifndef ZW_INTERNAL_ASYNC_TASK_H_
#define ZW_INTERNAL_ASYNC_TASK_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace async {

using Executor = boost::asio::any_io_executor;

template <class T = void>
using Task = boost::asio::awaitable<T>;

// Completion token: (error_code, values...) as a tuple, no exceptions.
inline constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Starts a coroutine that runs on its own; its result is dropped.
template <class T>
void Spawn(Executor ex, Task<T> t) {
  boost::asio::co_spawn(ex, std::move(t), boost::asio::detached);
}

}  // namespace async

#endif  // ZW_INTERNAL_ASYNC_TASK_H_
