#include "rendezvous/reply_board.h"

#include <algorithm>
#include <utility>

namespace rendezvous {

ReplyBoard::Waiter::Waiter(ReplyBoard& b)
    : board_(b), id_(++b.nextWaiter_), queue_(std::make_shared<WakeQueue>(b.ex_, 1)) {
  board_.waiters_.emplace(id_, queue_);
  // A first look at once, for what was posted before the wait; after the
  // end, the closed queue sends the wait to that look and then to the error.
  queue_->TrySend(0);
  if (board_.endErr_) queue_->Close();
}

void ReplyBoard::Post(std::string type, std::string raw) {
  records_.push_back(Record{std::move(type), std::move(raw)});
  WakeAll();
}

std::optional<std::string> ReplyBoard::Take(std::string_view type) {
  auto it = std::find_if(records_.begin(), records_.end(), [&](const Record& r) { return r.type == type; });
  if (it == records_.end()) return std::nullopt;
  std::string raw = std::move(it->raw);
  records_.erase(it);
  return raw;
}

void ReplyBoard::WakeAll() {
  // A full queue already holds a wake: the wait will look again anyway.
  for (auto& [id, q] : waiters_) q->TrySend(0);
}

void ReplyBoard::End(const Error& e) {
  if (endErr_) return;
  endErr_ = e;
  for (auto& [id, q] : waiters_) q->Close();
}

}  // namespace rendezvous
