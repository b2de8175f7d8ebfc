/*
 * Keeps contexts as a tree of shared states, each ending at most once with one error. Cancel
 * functions, deadline timers and a parent's end all lead to the same Finish, which records the
 * error, fires the signal that Wait sleeps on and runs the OnDone listeners. A child owns its
 * parent, while cancel functions, timers and the parent's listener hold the child weakly, so an
 * abandoned child can be freed.
 */
#include "internal/async/context.h"

#include <boost/asio/steady_timer.hpp>

#include "internal/async/signal.h"

namespace async {

struct Registration::Owner {
  std::map<std::uint64_t, std::function<void()>> listeners;
  std::uint64_t next = 0;
};

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    owner_ = std::move(o.owner_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Registration::Reset() {
  if (auto o = owner_.lock()) o->listeners.erase(id_);
  owner_.reset();
  id_ = 0;
}

struct Context::State {
  explicit State(Executor e) : ex(e), doneSignal(e) {}

  void Finish(const Error& e) {
    if (err) return;
    // Set before anything else runs: a child's listener reads parent->err, and a nested Finish
    // must return early.
    err = e;
    doneSignal.Fire();
    if (deadline) deadline->cancel();
    parentReg.Reset();
    // A child's Finish, called from the loop below, resets its registration with this owner. With
    // the map moved to a local, that erase finds nothing instead of destroying the running
    // callback and its iterator.
    auto ls = std::move(owner->listeners);
    owner->listeners.clear();
    for (auto& [id, f] : ls) f();
  }

  Executor ex;
  std::optional<Error> err;
  Signal doneSignal;
  std::shared_ptr<Registration::Owner> owner = std::make_shared<Registration::Owner>();
  std::unique_ptr<boost::asio::steady_timer> deadline;
  // A child keeps its parent alive (its deadline must still fire) and
  // listens to it; the parent holds its children only weakly.
  std::shared_ptr<State> parent;
  Registration parentReg;
};

Context Context::Background(Executor ex) { return Context(std::make_shared<State>(ex)); }

std::pair<Context, CancelFunc> Context::WithCancel() const {
  auto child = std::make_shared<State>(state_->ex);
  child->parent = state_;
  if (state_->err) {
    child->Finish(*state_->err);
  } else {
    // The raw parent pointer is valid whenever w locks, because the child holds its parent through
    // a shared_ptr. Capturing the child strongly would form a cycle.
    std::weak_ptr<State> w = child;
    State* parent = state_.get();
    child->parentReg = OnDone([w, parent] {
      if (auto c = w.lock()) c->Finish(*parent->err);
    });
  }
  std::weak_ptr<State> w = child;
  CancelFunc cancel = [w] {
    if (auto c = w.lock()) c->Finish(ErrCanceled());
  };
  return {Context(child), cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(std::chrono::nanoseconds d) const {
  auto [ctx, cancel] = WithCancel();
  auto& s = ctx.state_;
  // A child of an ended context already carries its parent's error and needs no timer.
  if (!s->err) {
    if (d <= std::chrono::nanoseconds::zero()) {
      s->Finish(ErrDeadlineExceeded());
    } else {
      s->deadline = std::make_unique<boost::asio::steady_timer>(s->ex, d);
      std::weak_ptr<State> w = s;
      s->deadline->async_wait([w](boost::system::error_code ec) {
        if (ec) return;
        if (auto c = w.lock()) c->Finish(ErrDeadlineExceeded());
      });
    }
  }
  return {ctx, cancel};
}

bool Context::Done() const { return state_->err.has_value(); }
std::optional<Error> Context::Err() const { return state_->err; }
Executor Context::GetExecutor() const { return state_->ex; }

Task<void> Context::Wait() const {
  auto s = state_;  // keeps the state alive across the wait
  co_await s->doneSignal.Wait();
}

Registration Context::OnDone(std::function<void()> f) const {
  Registration r;
  if (state_->err) {
    f();
    return r;
  }
  auto& o = state_->owner;
  r.owner_ = o;
  r.id_ = ++o->next;
  o->listeners.emplace(r.id_, std::move(f));
  return r;
}

CancelGuard::CancelGuard(const Context& ctx)
    : ctx_(ctx), signal_(std::make_unique<boost::asio::cancellation_signal>()) {
  if (ctx_.Done()) return;  // callers check Ended() and skip the operation
  // reg_ is declared after signal_, so it is destroyed first and deregisters the callback while
  // the signal still exists.
  auto* sig = signal_.get();
  reg_ = ctx_.OnDone([sig] { sig->emit(boost::asio::cancellation_type::terminal); });
}

}  // namespace async
