#include "landing/write_stream.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/async/signal.h"

namespace landing {

// Shared by the stream (on the event loop's thread) and the pieces on the
// worker. The worker tells the event loop only what it waits for: room (or
// the end of the queue) and a failure; a piece written while nobody waits
// costs the event loop nothing.
struct WriteStream::State {
  explicit State(async::Executor e) : ex(std::move(e)) {}
  async::Executor ex;
  std::mutex mu;
  // Under mu.
  // The stream has gone: pieces still queued are dropped, and nothing is
  // posted to its executor any more.
  bool dropped = false;
  std::size_t queued = 0;
  std::optional<Error> err;
  // The event loop waits until at most this many bytes are queued (or a
  // failure); SIZE_MAX: it does not wait.
  std::size_t wantAtMost = SIZE_MAX;
  // Buffers of pieces written, for the next pieces: the stream allocates
  // only as many as are queued at once.
  std::vector<std::vector<std::uint8_t>> spare;

  // The event loop's own: the wait in progress.
  async::Signal* waiter = nullptr;
};

namespace {

// Called by the worker with st->mu held: wakes the event loop when what it
// waits for has come.
void wakeIfDue(const std::shared_ptr<WriteStream::State>& st) {
  if (st->dropped || st->wantAtMost == SIZE_MAX || (st->queued > st->wantAtMost && !st->err)) return;
  st->wantAtMost = SIZE_MAX;
  boost::asio::post(st->ex, [st] {
    if (st->waiter != nullptr) st->waiter->Fire();
  });
}

}  // namespace

WriteStream::WriteStream(DiskWorker& worker, Sink sink, std::size_t inFlight)
    : worker_(worker), sink_(std::make_shared<Sink>(std::move(sink))), limit_(inFlight) {}

WriteStream::~WriteStream() {
  if (!st_) return;
  st_->waiter = nullptr;
  std::lock_guard lock(st_->mu);
  st_->dropped = true;
}

std::size_t WriteStream::Queued() const {
  if (!st_) return 0;
  std::lock_guard lock(st_->mu);
  return st_->queued;
}

async::Task<Status> WriteStream::waitUntil(const async::Context& ctx, std::size_t most) {
  using namespace boost::asio::experimental::awaitable_operators;
  while (true) {
    if (ctx.Done()) co_return Fail(*ctx.Err());
    async::Signal room(ctx.GetExecutor());
    {
      std::lock_guard lock(st_->mu);
      if (st_->err) co_return Fail(*st_->err);
      if (st_->queued <= most) co_return Status{};
      st_->wantAtMost = most;
    }
    st_->waiter = &room;
    (void)co_await (room.Wait() || ctx.Wait());
    st_->waiter = nullptr;
  }
}

async::Task<Status> WriteStream::Write(const async::Context& ctx, std::span<const std::uint8_t> data) {
  if (!st_) st_ = std::make_shared<State>(ctx.GetExecutor());
  const std::size_t most = data.size() >= limit_ ? 0 : limit_ - data.size();
  if (auto st = co_await waitUntil(ctx, most); !st) co_return st;
  if (data.empty()) co_return Status{};
  std::vector<std::uint8_t> piece;
  {
    std::lock_guard lock(st_->mu);
    st_->queued += data.size();
    if (!st_->spare.empty()) {
      piece = std::move(st_->spare.back());
      st_->spare.pop_back();
    }
  }
  piece.resize(data.size());
  std::memcpy(piece.data(), data.data(), data.size());
  worker_.Post([st = st_, sink = sink_, piece = std::move(piece)]() mutable {
    {
      std::lock_guard lock(st->mu);
      if (st->dropped || st->err) return;
    }
    Status written = (*sink)(piece);
    std::lock_guard lock(st->mu);
    st->queued -= piece.size();
    if (!written && !st->err) st->err = written.error();
    wakeIfDue(st);
    if (!st->dropped) st->spare.push_back(std::move(piece));
  });
  co_return Status{};
}

async::Task<Status> WriteStream::Finish(const async::Context& ctx) {
  if (!st_) co_return Status{};
  co_return co_await waitUntil(ctx, 0);
}

}  // namespace landing
