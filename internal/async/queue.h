// Queue<T>: a channel between coroutines on one thread. Capacity 0 is a
// hand-over: send completes when a receiver takes the value.
//
// Closing drops values still buffered (Asio's rule): a queue that must
// deliver its last value is not closed after it, or the value is sent
// unbuffered.
#ifndef ZW_INTERNAL_ASYNC_QUEUE_H_
#define ZW_INTERNAL_ASYNC_QUEUE_H_

#include <boost/asio/experimental/channel.hpp>
#include <optional>

#include "internal/async/context.h"

namespace async {

template <class T>
class Queue {
 public:
  Queue(Executor ex, std::size_t capacity) : ch_(ex, capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Sends v; false when the queue was closed or the wait was cancelled.
  Task<bool> Send(T v) {
    auto [ec] = co_await ch_.async_send(boost::system::error_code{}, std::move(v), kUseTuple);
    co_return !ec;
  }
  // Sends without waiting; false when there was no room.
  bool TrySend(T v) { return ch_.try_send(boost::system::error_code{}, std::move(v)); }

  // Receives the next value; empty when the queue is closed or the wait
  // was cancelled.
  Task<std::optional<T>> Receive() {
    auto [ec, v] = co_await ch_.async_receive(kUseTuple);
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(v));
  }
  // As receive, bounded by ctx: the context's error when it ends first,
  // "queue closed" when the queue is closed.
  Task<Result<T>> Receive(const Context& ctx) {
    CancelGuard g(ctx);
    if (g.Ended()) co_return Fail(*ctx.Err());
    auto [ec, v] = co_await ch_.async_receive(g.Bind());
    if (ec) {
      if (g.Ended()) co_return Fail(*ctx.Err());
      co_return Fail("queue closed");
    }
    co_return std::move(v);
  }

  void Close() { ch_.close(); }
  [[nodiscard]] bool IsOpen() const { return ch_.is_open(); }

 private:
  boost::asio::experimental::channel<void(boost::system::error_code, T)> ch_;
};

}  // namespace async

#endif  // ZW_INTERNAL_ASYNC_QUEUE_H_
