// Mutex: an asynchronous lock for coroutines on one thread, held across
// waits (for instance from a request's write until its acknowledgement).
#ifndef ZW_INTERNAL_ASYNC_MUTEX_H_
#define ZW_INTERNAL_ASYNC_MUTEX_H_

#include <boost/asio/experimental/channel.hpp>

#include "internal/async/context.h"

namespace async {

class Mutex {
 public:
  explicit Mutex(Executor ex) : slots_(ex, 1) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Takes the lock, or fails with the context's error when it ends first.
  Task<Status> Lock(const Context& ctx) {
    CancelGuard g(ctx);
    if (g.Ended()) co_return Fail(*ctx.Err());
    auto [ec] = co_await slots_.async_send(boost::system::error_code{}, g.Bind());
    if (ec) {
      if (g.Ended()) co_return Fail(*ctx.Err());
      co_return Fail("lock: " + ec.message());
    }
    co_return Status{};
  }
  void Unlock() {
    slots_.try_receive([](boost::system::error_code) {});
  }

 private:
  // Holds one token while the lock is taken.
  boost::asio::experimental::channel<void(boost::system::error_code)> slots_;
};

}  // namespace async

#endif  // ZW_INTERNAL_ASYNC_MUTEX_H_
