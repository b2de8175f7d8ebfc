/*
 * Every wait parks on one shared timer. Fire sets the flag and cancels the timer, which wakes all
 * pending waits; a later Wait finds the flag set and returns without suspending. A wakeup with
 * neither the flag nor a cancellation goes round the loop again.
 */
#include "internal/async/signal.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace async {

struct Signal::State {
  explicit State(Executor ex) : timer(ex, boost::asio::steady_timer::time_point::max()) {}
  boost::asio::steady_timer timer;
  bool fired = false;
};

Signal::Signal(Executor ex) : state_(std::make_shared<State>(ex)) {}

void Signal::Fire() const {
  if (state_->fired) return;
  state_->fired = true;
  state_->timer.cancel();
}

bool Signal::Fired() const { return state_->fired; }

Executor Signal::GetExecutor() const { return state_->timer.get_executor(); }

Task<void> Signal::Wait() const {
  // This local reference keeps the timer alive across the suspension.
  auto s = state_;
  while (!s->fired) {
    auto [ec] = co_await s->timer.async_wait(kUseTuple);
    if (!s->fired && ec == boost::asio::error::operation_aborted) {
      // Cancelled by the caller, not fired.
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return;
    }
  }
}

}  // namespace async
