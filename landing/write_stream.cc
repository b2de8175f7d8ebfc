#include "landing/write_stream.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/async/signal.h"

namespace landing {

// The worker's side (under mu) and the event loop's (the rest).
struct WriteStream::State {
  explicit State(async::Executor e) : ex(std::move(e)) {}
  async::Executor ex;
  std::mutex mu;
  // The stream has gone: pieces still queued are dropped, and nothing is
  // posted to its executor any more.
  bool dropped = false;
  // The sink has failed (the worker's own record).
  bool failed = false;

  // The event loop's side.
  std::size_t queued = 0;
  std::optional<Error> err;
  async::Signal* waiter = nullptr;
};

WriteStream::WriteStream(DiskWorker& worker, Sink sink, std::size_t inFlight)
    : worker_(worker), sink_(std::make_shared<Sink>(std::move(sink))), limit_(inFlight) {}

WriteStream::~WriteStream() {
  if (!st_) return;
  st_->waiter = nullptr;
  std::lock_guard lock(st_->mu);
  st_->dropped = true;
}

std::size_t WriteStream::Queued() const { return st_ ? st_->queued : 0; }

async::Task<Status> WriteStream::waitUntil(const async::Context& ctx, std::size_t most) {
  using namespace boost::asio::experimental::awaitable_operators;
  while (st_ && !st_->err && st_->queued > most) {
    if (ctx.Done()) co_return Fail(*ctx.Err());
    async::Signal room(ctx.GetExecutor());
    st_->waiter = &room;
    (void)co_await (room.Wait() || ctx.Wait());
    st_->waiter = nullptr;
  }
  if (st_ && st_->err) co_return Fail(*st_->err);
  if (ctx.Done()) co_return Fail(*ctx.Err());
  co_return Status{};
}

async::Task<Status> WriteStream::Write(const async::Context& ctx, std::span<const std::uint8_t> data) {
  if (!st_) st_ = std::make_shared<State>(ctx.GetExecutor());
  const std::size_t most = data.size() >= limit_ ? 0 : limit_ - data.size();
  if (auto st = co_await waitUntil(ctx, most); !st) co_return st;
  if (data.empty()) co_return Status{};
  st_->queued += data.size();
  worker_.Post([st = st_, sink = sink_, piece = std::vector<std::uint8_t>(data.begin(), data.end())] {
    {
      std::lock_guard lock(st->mu);
      if (st->dropped || st->failed) return;
    }
    Status written = (*sink)(piece);
    std::lock_guard lock(st->mu);
    if (!written) st->failed = true;
    if (st->dropped) return;
    boost::asio::post(st->ex, [st, n = piece.size(), written] {
      st->queued -= n;
      if (!written && !st->err) st->err = written.error();
      if (st->waiter != nullptr) st->waiter->Fire();
    });
  });
  co_return Status{};
}

async::Task<Status> WriteStream::Finish(const async::Context& ctx) { co_return co_await waitUntil(ctx, 0); }

}  // namespace landing
