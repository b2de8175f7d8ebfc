#include "wormhole/session/msg_collector.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/async/queue.h"
#include "internal/async/signal.h"
#include "wormhole/session/sealed_message.h"

namespace wormhole::session {

namespace {

// A kind's name in "got multiple messages of type %s".
std::string_view kindName(collectType t) {
  switch (t) {
    case collectType::offer:
      return "Offer";
    case collectType::transit:
      return "Transit";
    case collectType::answer:
      return "Answer";
  }
  std::unreachable();
}

using AnyMessage = std::variant<offerMsg, transitMsg, answerMsg>;

// The answer to one request: an error, or the message of its kind.
struct collectResult {
  std::optional<Error> err;
  AnyMessage result;
};
using ResultQueue = async::Queue<collectResult>;

// One waiting request: the kind awaited and where its answer goes (room
// for one, so the task never waits when it answers).
struct collectSubscription {
  collectType kind = collectType::offer;
  std::shared_ptr<ResultQueue> result;
};

// The event source has ended.
struct StreamEnded {};

// Everything the task acts on arrives through one hand-over queue, in the
// order it happened: requests from waitFor, and the peer's events from the
// pump. Waiting on a single queue means no value is ever taken by a wait
// that then loses a race and drops it.
using InboxItem = std::variant<std::monostate, collectSubscription, rendezvous::MailboxEvent, StreamEnded>;

struct CollectorState {
  CollectorState(async::Executor e, crypto::Key key, std::shared_ptr<rendezvous::EventQueue> ev)
      : ex(e), sharedKey(std::move(key)), subscribe(e, 0), closedSignal(e), events(std::move(ev)) {}

  // The first of close and closeWithErr wins; both are synchronous, so on
  // the one thread nothing can come between the test and the marking.
  void Close() {
    if (closed) return;
    closed = true;
    subscribe.Close();
    closedSignal.Fire();
  }
  void closeWithErr(const Error& e) {
    if (closed) return;
    closed = true;
    doneErr = e;
    subscribe.Close();
    closedSignal.Fire();
  }

  async::Executor ex;
  crypto::Key sharedKey;  // wiped with the state
  async::Queue<InboxItem> subscribe;
  // Fired on closing; ends the pump's wait for the next event.
  async::Signal closedSignal;
  bool closed = false;
  // The error that ended the collector, until one waitFor has taken it.
  std::optional<Error> doneErr;
  std::shared_ptr<rendezvous::EventQueue> events;
};

// An optional sign and decimal digits, within the signed 64-bit range.
bool isNumberedPhase(std::string_view phase) {
  std::string_view digits = phase;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // from_chars takes a minus sign but no plus sign.
  if (phase.front() == '+') phase.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(phase.data(), phase.data() + phase.size(), n);
  return ec == std::errc() && end == phase.data() + phase.size();
}

// Opens one event and sorts it: a message to hand out, nothing (a message of
// none of the three kinds), or the failure that ends the collector.
[[nodiscard]] Result<std::optional<AnyMessage>> sortEvent(const rendezvous::MailboxEvent& ev,
                                                          std::span<const std::uint8_t> sharedKey) {
  if (ev.Error) return Fail(*ev.Error);
  if (!isNumberedPhase(ev.Phase)) return Fail("got unexpected phase: " + ev.Phase);
  genericMessage m;
  if (auto r = openAndUnmarshal(m, ev, sharedKey); !r) return Fail(r.error());
  if (m.Offer) return std::optional<AnyMessage>(std::move(*m.Offer));
  if (m.Transit) return std::optional<AnyMessage>(std::move(*m.Transit));
  if (m.Answer) return std::optional<AnyMessage>(std::move(*m.Answer));
  if (m.Error) {
    // The receiver's refusal of an offer is the one report with a fixed
    // text, alone or with a reason after ": "; the host tells it apart from
    // a failure.
    const bool refusal = *m.Error == "transfer rejected" || m.Error->starts_with("transfer rejected: ");
    const auto kind = refusal ? ErrorKind::rejected : ErrorKind::peer;
    return Fail(Error("TransferError: " + *m.Error, kind));
  }
  return std::optional<AnyMessage>();
}

collectType kindOf(const AnyMessage& m) {
  return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::kKind; }, m);
}

// The collector task: the only reader of the event source (through the
// pump) and the only user of its two tables.
async::Task<void> collect(std::shared_ptr<CollectorState> s) {
  std::map<collectType, AnyMessage> held;
  std::map<collectType, std::shared_ptr<ResultQueue>> waiting;

  for (;;) {
    auto item = co_await s->subscribe.Receive();
    if (!item) break;  // closed

    if (auto* sub = std::get_if<collectSubscription>(&*item)) {
      if (auto it = held.find(sub->kind); it != held.end()) {
        sub->result->TrySend(collectResult{std::nullopt, std::move(it->second)});
        held.erase(it);
      } else if (waiting.contains(sub->kind)) {
        sub->result->TrySend(collectResult{Error("there is already a pending collect request for this type"), {}});
      } else {
        waiting.emplace(sub->kind, sub->result);
      }
      continue;
    }

    if (std::holds_alternative<StreamEnded>(*item)) {
      s->Close();
      break;
    }

    auto* ev = std::get_if<rendezvous::MailboxEvent>(&*item);
    if (!ev) continue;
    auto sorted = sortEvent(*ev, s->sharedKey.Bytes());
    std::optional<Error> failure;
    if (!sorted) {
      failure = sorted.error();
    } else if (*sorted) {
      collectType kind = kindOf(**sorted);
      if (auto it = waiting.find(kind); it != waiting.end()) {
        it->second->TrySend(collectResult{std::nullopt, std::move(**sorted)});
        waiting.erase(it);
      } else if (held.contains(kind)) {
        failure = Error("got multiple messages of type " + std::string(kindName(kind)));
      } else {
        held.emplace(kind, std::move(**sorted));
      }
    }
    if (failure) {
      s->closeWithErr(*failure);
      for (auto& [kind, result] : waiting) result->TrySend(collectResult{*failure, {}});
      co_return;
    }
  }

  for (auto& [kind, result] : waiting) result->TrySend(collectResult{Error("msgCollector closed"), {}});
}

// Moves the peer's events into the task's queue until the collector closes
// or the source ends. Its wait on the source is raced with the closing, so
// that nothing is left waiting once the collector is closed.
async::Task<void> pump(std::shared_ptr<CollectorState> s) {
  using namespace boost::asio::experimental::awaitable_operators;
  while (!s->closed) {
    auto next = co_await (s->events->Receive() || s->closedSignal.Wait());
    if (next.index() != 0) co_return;
    auto& ev = std::get<0>(next);
    InboxItem item = ev ? InboxItem(std::move(*ev)) : InboxItem(StreamEnded{});
    bool sent = co_await s->subscribe.Send(std::move(item));
    if (!sent || !ev) co_return;
  }
}

class CollectorImpl final : public msgCollector {
 public:
  explicit CollectorImpl(std::shared_ptr<CollectorState> s) : state_(std::move(s)) {}
  CollectorImpl(const CollectorImpl&) = delete;
  CollectorImpl& operator=(const CollectorImpl&) = delete;
  ~CollectorImpl() override { state_->Close(); }

  async::Task<Status> waitFor(collectable msg) override {
    // Only locals from here on: the collector may be dropped while this
    // waits, the state stays.
    auto s = state_;
    if (std::visit([](auto* p) { return p == nullptr; }, msg))
      co_return Fail("you must pass waitFor a pointer to a struct");
    collectType kind = std::visit([](auto* p) { return std::remove_pointer_t<decltype(p)>::kKind; }, msg);

    auto result = std::make_shared<ResultQueue>(s->ex, 1);
    InboxItem request(collectSubscription{kind, result});
    bool taken = co_await s->subscribe.Send(std::move(request));
    if (!taken) {
      // Closed before the task took the request: the error that ended it
      // goes to the first such caller only.
      if (auto e = std::exchange(s->doneErr, std::nullopt)) co_return Fail(*e);
      co_return Fail("msgCollector closed");
    }
    // The task answers every request it has taken, also when it ends.
    auto r = co_await result->Receive();
    if (!r) co_return Fail("msgCollector closed");
    if (r->err) co_return Fail(*r->err);
    std::visit(
        [&](auto* p) {
          using T = std::remove_pointer_t<decltype(p)>;
          *p = std::get<T>(std::move(r->result));
        },
        msg);
    co_return Status{};
  }

  void Close() override { state_->Close(); }

 private:
  std::shared_ptr<CollectorState> state_;
};

}  // namespace

std::shared_ptr<msgCollector> newMsgCollector(async::Executor ex, crypto::Key sharedKey,
                                              std::shared_ptr<rendezvous::EventQueue> events) {
  auto s = std::make_shared<CollectorState>(ex, std::move(sharedKey), std::move(events));
  async::Spawn(ex, collect(s));
  async::Spawn(ex, pump(s));
  return std::make_shared<CollectorImpl>(s);
}

}  // namespace wormhole::session
