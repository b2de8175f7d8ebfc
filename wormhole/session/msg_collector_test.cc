// The collector over a hand-fed event queue: each case is a script of peer
// events and waits, run step by step, with the results of the waits in the
// order the waits were made.
#include "wormhole/session/msg_collector.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <map>

#include "testing/run.h"
#include "wormhole/session/protocol_test_fakes.h"

namespace wormhole::session {
namespace {

using rendezvous::MailboxEvent;

const std::vector<std::uint8_t> kCollectorKey(32, 5);
constexpr char kPeer[] = "abcdef0123";

// The reader failure that ends an event queue.
const Error& lostConnection() {
  static const Error e("WS Read: connection reset");
  return e;
}

struct step {
  enum op { Event, End, Wait, Start, WaitNull, Close } what;
  MailboxEvent ev{};
  collectType kind = collectType::Offer;
};

// A numbered phase from the peer; phases count from "0" unless given.
step peer(std::string json, std::string phase = "") {
  static int counter = 0;  // only needs to differ from one event to the next
  if (phase.empty()) phase = std::to_string(counter++ % 1000);
  return {step::Event, testfakes::SealedEvent(kCollectorKey, kPeer, phase, json)};
}
step raw(MailboxEvent ev) { return {step::Event, std::move(ev)}; }
step endOfEvents() { return {step::End}; }
step wait(collectType k) { return {step::Wait, {}, k}; }
step start(collectType k) { return {step::Start, {}, k}; }
step waitNull() { return {step::WaitNull}; }
step closeCollector() { return {step::Close}; }

std::string offer(std::string text) { return R"({"offer":{"message":")" + text + R"("}})"; }
std::string transit(std::string ability) {
  return R"({"transit":{"abilities-v1":[{"type":")" + ability + R"("}],"hints-v1":null}})";
}
std::string answer(std::string ack) { return R"({"answer":{"message_ack":")" + ack + R"("}})"; }

constexpr auto Offer = collectType::Offer;
constexpr auto Transit = collectType::Transit;
constexpr auto Answer = collectType::Answer;

// "ok <content>" or the error's text. An error with the text of one of
// the sentinels must be that very value.
std::string describe(const Status& r, collectType kind, const offerMsg& o, const transitMsg& t, const answerMsg& a) {
  if (!r) {
    if (r.error().Text() == errDecryptFailed().Text() && !(r.error() == errDecryptFailed()))
      return "copy of " + r.error().Text();
    if (r.error().Text() == lostConnection().Text() && !(r.error() == lostConnection()))
      return "copy of " + r.error().Text();
    return r.error().Text();
  }
  switch (kind) {
    case collectType::Offer:
      return "ok " + o.Message.value_or("<none>");
    case collectType::Transit:
      return "ok " + (t.AbilitiesV1 && !t.AbilitiesV1->empty() ? (*t.AbilitiesV1)[0].Type : "<none>");
    case collectType::Answer:
      return "ok " + a.MessageAck;
  }
  return "?";
}

async::Task<void> settle(async::Executor ex) {
  for (int i = 0; i < 50; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

async::Task<void> waitInto(std::shared_ptr<msgCollector> c, collectType kind, std::string* out) {
  offerMsg o;
  transitMsg t;
  answerMsg a;
  Status r;
  switch (kind) {
    case collectType::Offer:
      r = co_await c->waitFor(&o);
      break;
    case collectType::Transit:
      r = co_await c->waitFor(&t);
      break;
    case collectType::Answer:
      r = co_await c->waitFor(&a);
      break;
  }
  *out = describe(r, kind, o, t, a);
}

std::vector<std::string> runScript(const std::vector<step>& script) {
  return testsupport::RunTask(
      [&script](boost::asio::io_context& io) -> async::Task<std::vector<std::string>> {
        auto ex = io.get_executor();
        auto q = std::make_shared<rendezvous::EventQueue>(ex, 0);
        auto c = newMsgCollector(ex, crypto::Key(std::span<const std::uint8_t, 32>(kCollectorKey)), q);
        auto results = std::make_shared<std::map<int, std::string>>();
        int waits = 0;
        for (const auto& s : script) {
          switch (s.what) {
            case step::Event:
              testfakes::Feed(ex, q, {s.ev}, false);
              break;
            case step::End:
              testfakes::Feed(ex, q, {}, true);
              break;
            case step::Wait:
              co_await waitInto(c, s.kind, &(*results)[waits++]);
              break;
            case step::Start:
              async::Spawn(ex, waitInto(c, s.kind, &(*results)[waits++]));
              break;
            case step::WaitNull: {
              auto r = co_await c->waitFor(static_cast<offerMsg*>(nullptr));
              (*results)[waits++] = r ? "ok" : r.error().Text();
              break;
            }
            case step::Close:
              c->Close();
              break;
          }
          co_await settle(ex);
        }
        std::vector<std::string> out;
        for (int i = 0; i < waits; ++i) {
          auto& r = (*results)[i];
          out.push_back(r.empty() ? "<still waiting>" : r);
        }
        // Release whatever is left: waits still pending, events not taken.
        c->Close();
        q->Close();
        co_await settle(ex);
        co_return out;
      },
      std::chrono::seconds(20));
}

TEST(MsgCollector, Behaviours) {
  const std::string closed = "msgCollector closed";
  MailboxEvent otherKey = testfakes::SealedEvent(std::vector<std::uint8_t>(32, 6), kPeer, "0", offer("x"));
  MailboxEvent notHex{std::nullopt, kPeer, "0", "zz"};
  struct Case {
    const char* name;
    std::vector<step> script;
    std::vector<std::string> want;
  } cases[] = {
      {"message before request", {peer(offer("o1")), wait(Offer)}, {"ok o1"}},
      {"request before message", {start(Offer), peer(offer("o1"))}, {"ok o1"}},
      {"answer before request", {peer(answer("ok")), wait(Answer)}, {"ok ok"}},
      {"kinds kept apart",
       {start(Offer), start(Transit), peer(transit("relay-v1")), peer(answer("ok")), peer(offer("o1")), wait(Answer)},
       {"ok o1", "ok relay-v1", "ok ok"}},
      {"second of a kind while the first is held",
       {peer(offer("o1")), peer(offer("o2")), wait(Offer), wait(Offer)},
       {"got multiple messages of type Offer", closed}},
      {"second transit while the first is held",
       {peer(transit("relay-v1")), peer(transit("relay-v1")), wait(Transit)},
       {"got multiple messages of type Transit"}},
      {"second answer while the first is held",
       {peer(answer("ok")), peer(answer("ok")), wait(Answer)},
       {"got multiple messages of type Answer"}},
      {"second of a kind after the first was handed out",
       {peer(offer("o1")), wait(Offer), peer(offer("o2")), wait(Offer)},
       {"ok o1", "ok o2"}},
      {"second pending request for a kind",
       {start(Transit), start(Transit), peer(transit("direct-tcp-v1"))},
       {"ok direct-tcp-v1", "there is already a pending collect request for this type"}},
      {"peer error while waiting",
       {start(Offer), peer(R"({"error":"transfer rejected"})"), wait(Offer), wait(Answer)},
       {"TransferError: transfer rejected", "TransferError: transfer rejected", closed}},
      {"empty peer error", {peer(R"({"error":""})"), wait(Offer)}, {"TransferError: "}},
      {"error beside an offer is ignored", {peer(R"({"offer":{"message":"o1"},"error":"x"})"), wait(Offer)}, {"ok o1"}},
      {"offer and answer together count as offer",
       {start(Answer), peer(R"({"offer":{"message":"o1"},"answer":{"message_ack":"ok"}})"), wait(Offer)},
       {"<still waiting>", "ok o1"}},
      {"messages of no kind are dropped",
       {peer(R"({"app_versions":{}})"), peer("{}"), peer("null"), peer(offer("o1")), wait(Offer)},
       {"ok o1"}},
      {"version phase after Collect",
       {start(Answer), peer(R"({"app_versions":{}})", "version")},
       {"got unexpected phase: version"}},
      {"signed phases",
       {peer(offer("o1"), "+1"), peer(answer("ok"), "-1"), wait(Offer), wait(Answer)},
       {"ok o1", "ok ok"}},
      {"phase out of range",
       {peer(offer("o1"), "9223372036854775808"), wait(Offer)},
       {"got unexpected phase: 9223372036854775808"}},
      {"phase with two signs", {peer(offer("o1"), "+-1"), wait(Offer)}, {"got unexpected phase: +-1"}},
      {"empty phase", {peer(offer("o1"), ""), wait(Offer)}, {"ok o1"}},  // numbered by the script
      {"not decimal", {peer(offer("o1"), "1a"), wait(Offer)}, {"got unexpected phase: 1a"}},
      {"body under another key",
       {start(Offer), raw(otherKey), wait(Transit), wait(Answer)},
       {"decrypt message failed", "decrypt message failed", closed}},
      {"body not hexadecimal", {raw(notHex), wait(Offer)}, {"encoding/hex: invalid byte: U+007A 'z'"}},
      {"reader failure",
       {start(Offer), raw(testfakes::ErrorEvent(lostConnection())), wait(Offer), wait(Offer)},
       {lostConnection().Text(), lostConnection().Text(), closed}},
      {"events end", {start(Offer), endOfEvents(), wait(Offer)}, {closed, closed}},
      {"held message dropped at the end", {peer(offer("o1")), endOfEvents(), wait(Offer)}, {closed}},
      {"waitFor after close", {closeCollector(), wait(Offer), wait(Offer)}, {closed, closed}},
      {"closed while waiting", {start(Answer), closeCollector()}, {closed}},
      {"close after a failure changes nothing",
       {peer("{}", "version"), closeCollector(), wait(Offer), wait(Offer)},
       {"got unexpected phase: version", closed}},
      {"no record given", {waitNull()}, {"you must pass waitFor a pointer to a struct"}},
  };
  for (const auto& c : cases) EXPECT_EQ(runScript(c.script), c.want) << c.name;
}

// However the collector ends, its tasks end too: nothing is left waiting
// on the event queue, and the io_context runs out of work.
TEST(MsgCollector, EndingLeavesNothingRunning) {
  enum how { CloseIt, DropIt, Fail, EndEvents };
  for (how h : {CloseIt, DropIt, Fail, EndEvents}) {
    boost::asio::io_context io;
    auto ex = io.get_executor();
    auto q = std::make_shared<rendezvous::EventQueue>(ex, 0);
    auto c = newMsgCollector(ex, crypto::Key(std::span<const std::uint8_t, 32>(kCollectorKey)), q);
    // A pending wait holds the collector too; dropping it is tried alone.
    std::string result;
    if (h != DropIt) async::Spawn(ex, waitInto(c, collectType::Offer, &result));
    io.poll();
    switch (h) {
      case CloseIt:
        c->Close();
        break;
      case DropIt:
        break;
      case Fail:
        testfakes::Feed(ex, q, {testfakes::SealedEvent(kCollectorKey, kPeer, "version", "{}")}, false);
        break;
      case EndEvents:
        q->Close();
        break;
    }
    c.reset();
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(io.stopped()) << "case " << h;
    EXPECT_TRUE(h == DropIt || !result.empty()) << "case " << h;
  }
}

}  // namespace
}  // namespace wormhole::session
