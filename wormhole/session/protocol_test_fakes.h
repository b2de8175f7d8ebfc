// In-memory stand-ins for the rendezvous side of the session protocol's
// tests: a client that records what is added to the mailbox, and helpers
// that feed crafted events to an event queue.
#ifndef ZW_WORMHOLE_SESSION_PROTOCOL_TEST_FAKES_H_
#define ZW_WORMHOLE_SESSION_PROTOCOL_TEST_FAKES_H_

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "internal/crypto/as_bytes.h"
#include "internal/crypto/hex.h"
#include "rendezvous/client.h"
#include "wormhole/session/sealed_message.h"

namespace wormhole::session::testfakes {

struct Added {
  std::string phase;
  std::string body;
};

// Records every AddMessage; fails the next ones with the queued errors.
// MsgChan hands out the one queue that the test feeds.
class RecordingClient final : public rendezvous::Client {
 public:
  explicit RecordingClient(async::Executor ex) : events(std::make_shared<rendezvous::EventQueue>(ex, 0)) {}

  async::Task<Status> Connect(const async::Context&) override { co_return Fail("not used in this test"); }
  async::Task<Status> Close(const async::Context&, std::string) override { co_return Fail("not used in this test"); }
  async::Task<Result<std::string>> CreateMailbox(const async::Context&) override {
    co_return Fail("not used in this test");
  }
  async::Task<Status> AttachMailbox(const async::Context&, std::string) override {
    co_return Fail("not used in this test");
  }
  async::Task<Status> AddMessage(const async::Context&, std::string phase, std::string body) override {
    adds.push_back({phase, body});
    if (!failures.empty()) {
      Error e = failures.front();
      failures.pop_front();
      co_return Fail(e);
    }
    co_return Status{};
  }
  std::shared_ptr<rendezvous::EventQueue> MsgChan(const async::Context&) override { return events; }

  std::vector<Added> adds;
  std::deque<Error> failures;
  std::shared_ptr<rendezvous::EventQueue> events;
};

// Hands evs over one by one in a task of its own, then closes q if asked.
inline void Feed(async::Executor ex, std::shared_ptr<rendezvous::EventQueue> q,
                 std::vector<rendezvous::MailboxEvent> evs, bool closeAfter) {
  async::Spawn(ex,
               [](std::shared_ptr<rendezvous::EventQueue> q, std::vector<rendezvous::MailboxEvent> evs,
                  bool closeAfter) -> async::Task<void> {
                 for (auto& e : evs) {
                   if (!co_await q->Send(std::move(e))) co_return;
                 }
                 if (closeAfter) q->Close();
               }(std::move(q), std::move(evs), closeAfter));
}

// An event as the peer side would write it: plaintext sealed under key.
inline rendezvous::MailboxEvent SealedEvent(std::span<const std::uint8_t> key, std::string side, std::string phase,
                                            std::string_view plaintext) {
  rendezvous::MailboxEvent ev;
  ev.Body = SealMessage(crypto::AsBytes(plaintext), key, side, phase);
  ev.Side = std::move(side);
  ev.Phase = std::move(phase);
  return ev;
}

inline rendezvous::MailboxEvent ErrorEvent(const Error& e) {
  rendezvous::MailboxEvent ev;
  ev.Error = e;
  return ev;
}

}  // namespace wormhole::session::testfakes

#endif  // ZW_WORMHOLE_SESSION_PROTOCOL_TEST_FAKES_H_
