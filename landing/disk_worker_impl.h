// Template parts of disk_worker.h; include disk_worker.h instead.
#ifndef ZW_LANDING_DISK_WORKER_IMPL_H_
#define ZW_LANDING_DISK_WORKER_IMPL_H_

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <string>

namespace landing {

// What a step shares between the worker and the coroutine awaiting it.
// The coroutine's side (waiter) is touched on the event loop's thread
// only; the rest under mu.
template <class R>
struct StepState {
  explicit StepState(async::Executor e) : ex(std::move(e)) {}
  async::Executor ex;
  std::mutex mu;
  std::optional<R> result;
  // The caller stopped waiting (its context ended, or its coroutine was
  // destroyed): nothing is posted to its executor any more.
  bool abandoned = false;
  async::Signal* waiter = nullptr;
};

template <class F, class R>
async::Task<R> DiskWorker::Run(const async::Context& ctx, F fn, std::function<void(R&)> abandoned) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (ctx.Done()) co_return Fail(*ctx.Err());
  auto st = std::make_shared<StepState<R>>(ctx.GetExecutor());
  async::Signal done(ctx.GetExecutor());
  st->waiter = &done;
  // Set on every way out of this coroutine, its destruction with the
  // event loop included.
  struct Leave {
    std::shared_ptr<StepState<R>> st;
    ~Leave() {
      st->waiter = nullptr;
      std::lock_guard lock(st->mu);
      st->abandoned = true;
    }
  } guard{st};

  Post([st, fn = std::move(fn), abandoned = std::move(abandoned)]() mutable {
    {
      std::lock_guard lock(st->mu);
      if (st->abandoned) return;  // never started
    }
    std::optional<R> r;
    try {
      r.emplace(fn());
    } catch (const std::exception& e) {
      r.emplace(Fail(std::string("internal error: ") + e.what()));
    }
    std::unique_lock lock(st->mu);
    if (st->abandoned) {
      lock.unlock();
      if (abandoned) abandoned(*r);
      return;
    }
    st->result = std::move(r);
    boost::asio::post(st->ex, [st] {
      if (st->waiter != nullptr) st->waiter->Fire();
    });
  });

  (void)co_await (done.Wait() || ctx.Wait());
  {
    std::lock_guard lock(st->mu);
    if (st->result) {
      R r = std::move(*st->result);
      st->result.reset();
      co_return std::move(r);
    }
  }
  co_return Fail(*ctx.Err());
}

}  // namespace landing

#endif  // ZW_LANDING_DISK_WORKER_IMPL_H_
