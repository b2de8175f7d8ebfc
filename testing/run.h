// Runs a coroutine to completion on a fresh io_context, for tests.
#ifndef ZW_TESTING_RUN_H_
#define ZW_TESTING_RUN_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "internal/async/context.h"

namespace testsupport {

// Calls make(io) for the task, runs it, and returns its value. The io_context
// stops as soon as the task ends, even with timers still pending. Throws
// when the task has not ended after `limit` (a hang fails fast).
template <class F>
auto RunTask(F make, std::chrono::seconds limit = std::chrono::seconds(60)) {
  boost::asio::io_context io;
  auto task = make(io);
  using T = typename decltype(task)::value_type;
  std::optional<T> out;
  std::exception_ptr err;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out.emplace(std::move(v));
    io.stop();
  });
  boost::asio::steady_timer watchdog(io, limit);
  bool timedOut = false;
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (!ec) {
      timedOut = true;
      io.stop();
    }
  });
  io.run();
  if (err) std::rethrow_exception(err);
  if (timedOut || !out) throw std::runtime_error("task did not finish in time");
  return std::move(*out);
}

// The error text of a result, or "<success>".
template <class R>
std::string ErrText(const R& r) {
  return r ? std::string("<success>") : r.error().Text();
}

}  // namespace testsupport

#endif  // ZW_TESTING_RUN_H_
