// Context: the deadline and cancellation of one run, passed explicitly down
// every call and bound to every wait.
//
// A context ends once, with ErrDeadlineExceeded() or ErrCanceled(); a child
// ends when its parent does, with the parent's error. Waits bound to a
// context fail with that error as soon as it ends. Single-threaded: create
// and use contexts on the io_context's thread only.
#ifndef ZW_INTERNAL_ASYNC_CONTEXT_H_
#define ZW_INTERNAL_ASYNC_CONTEXT_H_

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "internal/async/task.h"
#include "internal/errors/error.h"

namespace async {

class Context;

// Ends a context made by WithCancel or WithTimeout. Calling it again, or
// after the context has ended otherwise, does nothing.
using CancelFunc = std::function<void()>;

// Keeps a callback registered with Context::OnDone; deregisters it when
// destroyed. Movable, not copyable.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& o) noexcept { *this = std::move(o); }
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset();

 private:
  friend class Context;
  struct Owner;
  std::weak_ptr<Owner> owner_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends.
  static Context Background(Executor ex);

  // A child that also ends when the returned function is called.
  [[nodiscard]] std::pair<Context, CancelFunc> WithCancel() const;
  // A child that also ends after d (at once when d <= 0).
  [[nodiscard]] std::pair<Context, CancelFunc> WithTimeout(std::chrono::nanoseconds d) const;

  [[nodiscard]] bool Done() const;
  // The reason the context ended; empty while it runs.
  [[nodiscard]] std::optional<Error> Err() const;
  [[nodiscard]] Executor GetExecutor() const;

  // Completes when the context ends, or early when the wait itself is
  // cancelled (racing).
  [[nodiscard]] Task<void> Wait() const;

  // Calls f once when the context ends, for as long as the registration
  // lives. If the context has already ended, f is called at once, before
  // OnDone returns, and the registration is empty: an end that came first
  // is never missed.
  [[nodiscard]] Registration OnDone(std::function<void()> f) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Binds one Asio operation to a context: while the guard lives, the end of
// the context emits a terminal cancellation on Slot().
//
//   CancelGuard g(ctx);
//   auto [ec, n] = co_await sock.async_read_some(buf, g.bind());
//   if (g.ended()) co_return fail(*ctx.err());
class CancelGuard {
 public:
  explicit CancelGuard(const Context& ctx);
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

  [[nodiscard]] boost::asio::cancellation_slot Slot() { return signal_->slot(); }
  // kUseTuple bound to this guard's slot.
  [[nodiscard]] auto Bind() { return boost::asio::bind_cancellation_slot(signal_->slot(), kUseTuple); }
  // True when the context had ended before or during the operation.
  [[nodiscard]] bool Ended() const { return ctx_.Done(); }

 private:
  Context ctx_;
  std::unique_ptr<boost::asio::cancellation_signal> signal_;
  Registration reg_;
};

// Runs op, or gives up with the context's error when the context ends
// first (op is then cancelled and awaited).
template <class T>
Task<Result<T>> Bounded(const Context& ctx, Task<Result<T>> op);

}  // namespace async

#include "internal/async/context_impl.h"

#endif  // ZW_INTERNAL_ASYNC_CONTEXT_H_
