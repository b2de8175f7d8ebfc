// ReplyBoard: the replies the rendezvous client's reader has received and no
// request has taken yet, and the requests waiting for them.
//
// The reader posts each record that is neither a mailbox message, an ack
// nor a server error; a request takes the oldest one of the type it waits
// for, whether it came before or during the wait. When the reader stops,
// the board ends: what was posted before can still be taken, and a wait
// that finds nothing fails with the reader's error. Everything runs on the
// io_context's one thread.
#ifndef ZW_RENDEZVOUS_REPLY_BOARD_H_
#define ZW_RENDEZVOUS_REPLY_BOARD_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/async/context.h"
#include "internal/async/queue.h"
#include "internal/errors/error.h"

namespace rendezvous {

class ReplyBoard {
 public:
  explicit ReplyBoard(async::Executor ex) : ex_(ex) {}
  ReplyBoard(const ReplyBoard&) = delete;
  ReplyBoard& operator=(const ReplyBoard&) = delete;

  // Keeps a received record (its "type" and the whole message) and wakes
  // every wait. After End() the record is still kept.
  void Post(std::string type, std::string raw);
  // Takes the oldest kept record of the type: its whole message; empty when
  // none is kept.
  [[nodiscard]] std::optional<std::string> Take(std::string_view type);
  // Wakes every wait to look again: something its check reads has changed.
  void WakeAll();
  // No record will come any more: every wait, now and later, looks once
  // more and then fails with e. Only the first call counts.
  void End(const Error& e);
  // The error of End(); empty before it.
  [[nodiscard]] const std::optional<Error>& Ended() const { return endErr_; }

  // Waits until check() (returning std::optional<Result<T>>) has a result
  // and returns it. check() is asked at once, at each post or WakeAll, and
  // once more when the board ends; then, without a result, the wait fails
  // with the error of End(). When ctx ends first, the context's error,
  // unchanged.
  template <class T, class F>
  async::Task<Result<T>> WaitUntil(const async::Context& ctx, F check);

 private:
  using WakeQueue = async::Queue<char>;
  // A wait's wake queue, registered while it lives.
  class Waiter {
   public:
    explicit Waiter(ReplyBoard& b);
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() { board_.waiters_.erase(id_); }
    [[nodiscard]] WakeQueue& Queue() { return *queue_; }

   private:
    ReplyBoard& board_;
    std::uint64_t id_;
    std::shared_ptr<WakeQueue> queue_;
  };

  struct Record {
    std::string type;
    std::string raw;
  };

  async::Executor ex_;
  std::vector<Record> records_;  // in arrival order
  std::map<std::uint64_t, std::shared_ptr<WakeQueue>> waiters_;
  std::uint64_t nextWaiter_ = 0;
  std::optional<Error> endErr_;
};

template <class T, class F>
async::Task<Result<T>> ReplyBoard::WaitUntil(const async::Context& ctx, F check) {
  Waiter w(*this);
  for (;;) {
    auto woken = co_await w.Queue().Receive(ctx);
    if (!woken) {
      if (ctx.Done()) co_return Fail(*ctx.Err());
      // The queue was closed: the board has ended. What was posted before
      // still counts; otherwise nothing will ever come.
      if (auto r = check()) co_return std::move(*r);
      co_return Fail(*endErr_);
    }
    if (auto r = check()) co_return std::move(*r);
  }
}

}  // namespace rendezvous

#endif  // ZW_RENDEZVOUS_REPLY_BOARD_H_
