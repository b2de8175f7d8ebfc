// Signal: a one-shot broadcast. It is fired once; every wait, earlier or
// later, then completes. Single-threaded: use it from the io_context's
// thread only.
#ifndef ZW_INTERNAL_ASYNC_SIGNAL_H_
#define ZW_INTERNAL_ASYNC_SIGNAL_H_

#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "internal/async/task.h"

namespace async {

class Signal {
 public:
  explicit Signal(Executor ex) : state_(std::make_shared<State>(ex)) {}

  // Fires the signal; later calls do nothing.
  void fire() const {
    if (state_->fired) return;
    state_->fired = true;
    state_->timer.cancel();
  }
  [[nodiscard]] bool fired() const { return state_->fired; }
  [[nodiscard]] Executor executor() const { return state_->timer.get_executor(); }

  // Completes once the signal has fired. Supports per-operation
  // cancellation (for racing), in which case it completes early.
  Task<void> wait() const {
    auto s = state_;
    while (!s->fired) {
      auto [ec] = co_await s->timer.async_wait(useTuple);
      if (!s->fired && ec == boost::asio::error::operation_aborted) {
        // Cancelled by the caller, not fired.
        auto cs = co_await boost::asio::this_coro::cancellation_state;
        if (cs.cancelled() != boost::asio::cancellation_type::none) co_return;
      }
    }
  }

 private:
  struct State {
    explicit State(Executor ex) : timer(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool fired = false;
  };
  // Shared so that copies refer to one signal and a wait outlives its owner.
  std::shared_ptr<State> state_;
};

}  // namespace async

#endif  // ZW_INTERNAL_ASYNC_SIGNAL_H_
