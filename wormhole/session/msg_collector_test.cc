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

// The length has to stay 32, since the tests view this vector through a fixed-extent span of 32
// bytes to build the crypto::Key.
const std::vector<std::uint8_t> kCollectorKey(32, 5);
constexpr char kPeer[] = "abcdef0123";

// The reader failure that ends an event queue.
const Error& lostConnection() {
  static const Error kError("WS Read: connection reset");
  return kError;
}

struct Step {
  // wait holds the script until its answer comes, while start lets the script go on; end closes
  // the event queue, close the collector.
  enum Op { event, end, wait, start, waitNull, close } what;
  MailboxEvent ev{};
  collectType kind = collectType::offer;
};

// A numbered phase from the peer; phases count from "0" unless given.
Step peer(std::string json, std::string phase = "") {
  static int counter = 0;  // only needs to differ from one event to the next
  // The counter runs on from one script to the next, and after 999 comes 0 again. As "" asks for
  // such a number, an event whose phase really is empty would have to come through raw.
  if (phase.empty()) phase = std::to_string(counter++ % 1000);
  // The phase goes into the key as well as into the event, so a body with a phase such as "1a"
  // would still open; the cases with odd phases thus test the phase check and not the decryption.
  return {Step::event, testfakes::SealedEvent(kCollectorKey, kPeer, phase, json)};
}
Step raw(MailboxEvent ev) { return {Step::event, std::move(ev)}; }
Step endOfEvents() { return {Step::end}; }
Step wait(collectType k) { return {Step::wait, {}, k}; }
Step start(collectType k) { return {Step::start, {}, k}; }
Step waitNull() { return {Step::waitNull}; }
Step closeCollector() { return {Step::close}; }

// The text is pasted into the JSON unescaped, so it must hold no quote, backslash or control
// character; the same goes for transit and answer.
std::string offer(std::string text) { return R"({"offer":{"message":")" + text + R"("}})"; }
std::string transit(std::string ability) {
  return R"({"transit":{"abilities-v1":[{"type":")" + ability + R"("}],"hints-v1":null}})";
}
std::string answer(std::string ack) { return R"({"answer":{"message_ack":")" + ack + R"("}})"; }

constexpr auto kOffer = collectType::offer;
constexpr auto kTransit = collectType::transit;
constexpr auto kAnswer = collectType::answer;

// "ok <content>" or the error's text. An error with the text of one of
// the sentinels must be that very value.
std::string describe(const Status& r, collectType kind, const offerMsg& o, const transitMsg& t, const answerMsg& a) {
  if (!r) {
    // The prefix makes the result differ from the text the case wants, so an error that only reads
    // like the sentinel fails the case.
    if (r.error().Text() == errDecryptFailed().Text() && !(r.error() == errDecryptFailed()))
      return "copy of " + r.error().Text();
    if (r.error().Text() == lostConnection().Text() && !(r.error() == lostConnection()))
      return "copy of " + r.error().Text();
    return r.error().Text();
  }
  switch (kind) {
    case collectType::offer:
      return "ok " + o.Message.value_or("<none>");
    case collectType::transit:
      return "ok " + (t.AbilitiesV1 && !t.AbilitiesV1->empty() ? (*t.AbilitiesV1)[0].Type : "<none>");
    case collectType::answer:
      return "ok " + a.MessageAck;
  }
  return "?";
}

// Gives the other tasks turns to finish what the last step set off. Each post puts this task
// behind the handlers already queued, and a message needs several turns, from Feed through pump
// and collect to the waiter. 50 is a bound, not a proof: a longer chain would be seen half done.
async::Task<void> settle(async::Executor ex) {
  for (int i = 0; i < 50; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

// Writes the outcome of one wait to *out, which must outlive the task. Nothing is written before
// waitFor ends, so an empty string means the wait is still open. Holding c by value, a pending
// wait keeps the collector from being dropped.
async::Task<void> waitInto(std::shared_ptr<msgCollector> c, collectType kind, std::string* out) {
  offerMsg o;
  transitMsg t;
  answerMsg a;
  Status r;
  switch (kind) {
    case collectType::offer:
      r = co_await c->waitFor(&o);
      break;
    case collectType::transit:
      r = co_await c->waitFor(&t);
      break;
    case collectType::answer:
      r = co_await c->waitFor(&a);
      break;
  }
  *out = describe(r, kind, o, t, a);
}

// Plays one script against a fresh collector and returns one text per wait, start or waitNull
// step. Settling after each step lets its effects finish before the next one begins.
std::vector<std::string> runScript(const std::vector<Step>& script) {
  return testsupport::RunTask(
      [&script](boost::asio::io_context& io) -> async::Task<std::vector<std::string>> {
        auto ex = io.get_executor();
        auto q = std::make_shared<rendezvous::EventQueue>(ex, 0);
        auto c = newMsgCollector(ex, crypto::Key(std::span<const std::uint8_t, 32>(kCollectorKey)), q);
        // A std::map keeps its elements in place when others are added, so the pointers held by
        // started waits stay good; a vector could move them as it grows.
        auto results = std::make_shared<std::map<int, std::string>>();
        // Numbers the waits as they are made, not as they end: of two started waits the second may
        // end first and is still result 1.
        int waits = 0;
        for (const auto& s : script) {
          switch (s.what) {
            case Step::event:
              testfakes::Feed(ex, q, {s.ev}, false);
              break;
            case Step::end:
              testfakes::Feed(ex, q, {}, true);
              break;
            case Step::wait:
              co_await waitInto(c, s.kind, &(*results)[waits++]);
              break;
            case Step::start:
              async::Spawn(ex, waitInto(c, s.kind, &(*results)[waits++]));
              break;
            case Step::waitNull: {
              auto r = co_await c->waitFor(static_cast<offerMsg*>(nullptr));
              (*results)[waits++] = r ? "ok" : r.error().Text();
              break;
            }
            case Step::close:
              c->Close();
              break;
          }
          co_await settle(ex);
        }
        // Collected before the closing below, so a wait that is still open shows as "<still
        // waiting>" and not as the error that the closing gives it.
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

// A failure also discards what was held: with o1 held, a second offer ends the collector, and the
// next wait gets the error, not o1. Once o1 has been handed out its place is free, and o2 is held
// like a first offer.
TEST(MsgCollector, Behaviours) {
  const std::string closed = "msgCollector closed";
  MailboxEvent otherKey = testfakes::SealedEvent(std::vector<std::uint8_t>(32, 6), kPeer, "0", offer("x"));
  MailboxEvent notHex{std::nullopt, kPeer, "0", "zz"};
  // want has one text for each wait, start and waitNull, in script order. In "peer error while
  // waiting" the started request is pending and gets the failure directly; the next waitFor finds
  // the collector closed and takes doneErr, and the one after it finds doneErr empty and gets
  // closed. So the failure appears twice.
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::vector<std::string> want;
  } cases[] = {
      {"message before request", {peer(offer("o1")), wait(kOffer)}, {"ok o1"}},
      {"request before message", {start(kOffer), peer(offer("o1"))}, {"ok o1"}},
      {"answer before request", {peer(answer("ok")), wait(kAnswer)}, {"ok ok"}},
      {"kinds kept apart",
       {start(kOffer), start(kTransit), peer(transit("relay-v1")), peer(answer("ok")), peer(offer("o1")),
        wait(kAnswer)},
       {"ok o1", "ok relay-v1", "ok ok"}},
      {"second of a kind while the first is held",
       {peer(offer("o1")), peer(offer("o2")), wait(kOffer), wait(kOffer)},
       {"got multiple messages of type Offer", closed}},
      {"second transit while the first is held",
       {peer(transit("relay-v1")), peer(transit("relay-v1")), wait(kTransit)},
       {"got multiple messages of type Transit"}},
      {"second answer while the first is held",
       {peer(answer("ok")), peer(answer("ok")), wait(kAnswer)},
       {"got multiple messages of type Answer"}},
      {"second of a kind after the first was handed out",
       {peer(offer("o1")), wait(kOffer), peer(offer("o2")), wait(kOffer)},
       {"ok o1", "ok o2"}},
      {"second pending request for a kind",
       {start(kTransit), start(kTransit), peer(transit("direct-tcp-v1"))},
       {"ok direct-tcp-v1", "there is already a pending collect request for this type"}},
      {"peer error while waiting",
       {start(kOffer), peer(R"({"error":"transfer rejected"})"), wait(kOffer), wait(kAnswer)},
       {"TransferError: transfer rejected", "TransferError: transfer rejected", closed}},
      {"empty peer error", {peer(R"({"error":""})"), wait(kOffer)}, {"TransferError: "}},
      {"error beside an offer is ignored",
       {peer(R"({"offer":{"message":"o1"},"error":"x"})"), wait(kOffer)},
       {"ok o1"}},
      {"offer and answer together count as offer",
       {start(kAnswer), peer(R"({"offer":{"message":"o1"},"answer":{"message_ack":"ok"}})"), wait(kOffer)},
       {"<still waiting>", "ok o1"}},
      {"messages of no kind are dropped",
       {peer(R"({"app_versions":{}})"), peer("{}"), peer("null"), peer(offer("o1")), wait(kOffer)},
       {"ok o1"}},
      {"version phase after Collect",
       {start(kAnswer), peer(R"({"app_versions":{}})", "version")},
       {"got unexpected phase: version"}},
      {"signed phases",
       {peer(offer("o1"), "+1"), peer(answer("ok"), "-1"), wait(kOffer), wait(kAnswer)},
       {"ok o1", "ok ok"}},
      {"phase out of range",
       {peer(offer("o1"), "9223372036854775808"), wait(kOffer)},
       {"got unexpected phase: 9223372036854775808"}},
      {"phase with two signs", {peer(offer("o1"), "+-1"), wait(kOffer)}, {"got unexpected phase: +-1"}},
      {"empty phase", {peer(offer("o1"), ""), wait(kOffer)}, {"ok o1"}},  // numbered by the script
      {"not decimal", {peer(offer("o1"), "1a"), wait(kOffer)}, {"got unexpected phase: 1a"}},
      {"body under another key",
       {start(kOffer), raw(otherKey), wait(kTransit), wait(kAnswer)},
       {"decrypt message failed", "decrypt message failed", closed}},
      {"body not hexadecimal", {raw(notHex), wait(kOffer)}, {"encoding/hex: invalid byte: U+007A 'z'"}},
      {"reader failure",
       {start(kOffer), raw(testfakes::ErrorEvent(lostConnection())), wait(kOffer), wait(kOffer)},
       {lostConnection().Text(), lostConnection().Text(), closed}},
      {"events end", {start(kOffer), endOfEvents(), wait(kOffer)}, {closed, closed}},
      {"held message dropped at the end", {peer(offer("o1")), endOfEvents(), wait(kOffer)}, {closed}},
      {"waitFor after close", {closeCollector(), wait(kOffer), wait(kOffer)}, {closed, closed}},
      {"closed while waiting", {start(kAnswer), closeCollector()}, {closed}},
      {"close after a failure changes nothing",
       {peer("{}", "version"), closeCollector(), wait(kOffer), wait(kOffer)},
       {"got unexpected phase: version", closed}},
      {"no record given", {waitNull()}, {"you must pass waitFor a pointer to a struct"}},
  };
  for (const auto& c : cases) EXPECT_EQ(runScript(c.script), c.want) << c.name;
}

// However the collector ends, its tasks end too: nothing is left waiting
// on the event queue, and the io_context runs out of work.
TEST(MsgCollector, EndingLeavesNothingRunning) {
  enum How { closeIt, dropIt, fail, endEvents };
  for (How h : {closeIt, dropIt, fail, endEvents}) {
    boost::asio::io_context io;
    auto ex = io.get_executor();
    auto q = std::make_shared<rendezvous::EventQueue>(ex, 0);
    auto c = newMsgCollector(ex, crypto::Key(std::span<const std::uint8_t, 32>(kCollectorKey)), q);
    // A pending wait holds the collector too; dropping it is tried alone.
    std::string result;
    if (h != dropIt) async::Spawn(ex, waitInto(c, collectType::offer, &result));
    // Runs what is ready, so that the collector's tasks have started, and the request, if one was
    // made, is pending before the ending begins.
    io.poll();
    switch (h) {
      case closeIt:
        c->Close();
        break;
      case dropIt:
        break;
      case fail:
        testfakes::Feed(ex, q, {testfakes::SealedEvent(kCollectorKey, kPeer, "version", "{}")}, false);
        break;
      case endEvents:
        q->Close();
        break;
    }
    // For dropIt this is the last reference, so ~CollectorImpl closes the state; in the other
    // cases the pending wait may still hold one.
    c.reset();
    io.run_for(std::chrono::seconds(5));
    // run_for returns early when the work runs out, which leaves the context stopped; if it used
    // up the five seconds instead, stopped() would be false.
    EXPECT_TRUE(io.stopped()) << "case " << h;
    EXPECT_TRUE(h == dropIt || !result.empty()) << "case " << h;
  }
}

}  // namespace
}  // namespace wormhole::session
