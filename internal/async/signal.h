// Signal: a one-shot broadcast. It is fired once; every wait, earlier or
// later, then completes. Single-threaded: use it from the io_context's
// thread only.
#ifndef ZW_INTERNAL_ASYNC_SIGNAL_H_
#define ZW_INTERNAL_ASYNC_SIGNAL_H_

#include <memory>

#include "internal/async/task.h"

namespace async {

class Signal {
 public:
  explicit Signal(Executor ex);

  // Fires the signal; later calls do nothing.
  void Fire() const;
  [[nodiscard]] bool Fired() const;
  [[nodiscard]] Executor GetExecutor() const;

  // Completes once the signal has fired. Supports per-operation
  // cancellation (for racing), in which case it completes early.
  Task<void> Wait() const;

 private:
  // A timer that never expires on its own; firing cancels it.
  struct State;
  // Shared so that copies refer to one signal and a wait outlives its owner.
  std::shared_ptr<State> state_;
};

}  // namespace async

#endif  // ZW_INTERNAL_ASYNC_SIGNAL_H_
