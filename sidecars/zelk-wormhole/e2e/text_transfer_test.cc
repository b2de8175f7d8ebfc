// Text transfers between real sidecar processes through the local
// rendezvous server, read as the host reads them: event lines and exit
// status. No transit is involved, so no private network is needed.
#include <gtest/gtest.h>

#include "sidecars/zelk-wormhole/e2e/peers.h"
#include "testing/servers.h"

namespace e2e {
namespace {

using testsupport::RendezvousServer;

// Only what every process in these tests needs. No --timeout is given here, so the one test about
// deadlines appends its own.
std::vector<std::string> common(const RendezvousServer& s) { return {"--rendezvous", s.url(), "--appid", kAppID}; }

// Takes the list by value, so the caller's flags stay as they were and the extra ones come last.
std::vector<std::string> with(std::vector<std::string> a, std::initializer_list<std::string> more) {
  a.insert(a.end(), more);
  return a;
}

// Moods of the "close" records the server saw.
std::vector<std::string> moods(const RendezvousServer& s) {
  std::vector<std::string> out;
  for (const auto& line : s.Report()) {
    // Parsing is told not to throw. A line that is not JSON yields a discarded value, which the
    // object check filters out before value() is used on it.
    auto j = nlohmann::json::parse(line, nullptr, false);
    // A close without a mood is kept as an empty string, so it still counts as a close that was
    // not happy.
    if (j.is_object() && j.value("event", "") == "close") out.push_back(j.value("mood", ""));
  }
  return out;
}

TEST(TextTransfer, SendTextToEachReceivingCommand) {
  // Each command gets a server of its own, so the moods read at the end belong to one transfer.
  for (const char* recvCommand : {"recv-text", "recv"}) {
    SCOPED_TRACE(recvCommand);
    RendezvousServer server;
    auto sender = Sidecar("send-text", with(common(server), {"--message", "hello there"}));
    // The sender makes the code, so it has to be read before the receiver can be started with it.
    auto code = ReadCode(*sender);
    auto receiver = Sidecar(recvCommand, with(common(server), {"--code", code}));
    auto r = Finish(*receiver);
    auto s = Finish(*sender);

    EXPECT_EQ(r.status, 0) << r.stderrText;
    // Fatal, because the next two checks index into the lines.
    ASSERT_EQ(r.raw.size(), 2u);
    // Whole lines are compared, so key order and spacing count too. The 11 bytes are 5 + 1 + 5 for
    // the two words and the space.
    EXPECT_EQ(r.raw[0], R"({"type":"message","message":"hello there","bytes":11})");
    EXPECT_EQ(r.raw[1], R"({"type":"complete"})");
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.Types(), (std::vector<std::string>{"code", "complete"}));
    EXPECT_EQ(s.events[0].at("code"), code);
    // The receiver closes its mailbox before it reports; nothing closed unhappily.
    auto m = moods(server);
    // An empty list would satisfy the count below (0 equals 0), so at least one happy close is
    // asked for first.
    EXPECT_NE(std::find(m.begin(), m.end(), "happy"), m.end());
    EXPECT_EQ(std::count(m.begin(), m.end(), "happy"), static_cast<long>(m.size()));
  }
}

TEST(TextTransfer, EscapesAndNonAsciiArriveIntact) {
  RendezvousServer server;
  // In UTF-8 this is 18 characters but 26 bytes: the two separators and the snowman take 3 bytes
  // each, the two German letters 2 each.
  const std::string text = "a<b>&c \u2028 \u2029 gr\u00fc\u00dfe \u2603";
  auto sender = Sidecar("send-text", with(common(server), {"--message", text}));
  auto receiver = Sidecar("recv-text", with(common(server), {"--code", ReadCode(*sender)}));
  auto r = Finish(*receiver);
  ASSERT_EQ(r.status, 0) << r.stderrText;
  const auto& line = r.raw.at(0);
  // Looked for in the raw line, since parsing turns the escapes back into characters and would
  // hide whether they were used.
  for (const char* esc : {"\\u003c", "\\u003e", "\\u0026", "\\u2028", "\\u2029"})
    EXPECT_NE(line.find(esc), std::string::npos) << esc << " in " << line;
  EXPECT_EQ(r.events[0].at("message"), text);
  // The count is of the text's own UTF-8 bytes, not of the longer escaped form in the line.
  EXPECT_EQ(r.events[0].at("bytes"), text.size());
  EXPECT_EQ(Finish(*sender).status, 0);
}

TEST(TextTransfer, ZeroByteTextCarriesOnlyType) {
  RendezvousServer server;
  // The test peer sends here because the sidecar itself never sends an empty text.
  auto sender = TestPeer("send-text", with(common(server), {"--message", ""}));
  auto receiver = Sidecar("recv-text", with(common(server), {"--code", ReadCode(*sender)}));
  auto r = Finish(*receiver);
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // An empty message and a zero byte count are both left out of an event line, so only the type
  // remains.
  EXPECT_EQ(r.raw, (std::vector<std::string>{R"({"type":"message"})", R"({"type":"complete"})"}));
  EXPECT_EQ(Finish(*sender).Last().value("type", ""), "complete");
}

TEST(TextTransfer, WrongCodeFailsBothSidesAsScary) {
  RendezvousServer server;
  auto sender = Sidecar("send-text", with(common(server), {"--message", "secret"}));
  auto code = ReadCode(*sender);
  // Keeps the number before the first dash, so the receiver meets the same sender and fails on the
  // words alone: "41-galveston-spaniel" would become "41-wrong-words".
  auto wrong = code.substr(0, code.find('-')) + "-wrong-words";
  auto receiver = Sidecar("recv-text", with(common(server), {"--code", wrong}));
  auto r = Finish(*receiver);
  auto s = Finish(*sender);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.raw, (std::vector<std::string>{R"({"type":"error","error":"decrypt message failed"})"}));
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.Types(), (std::vector<std::string>{"code", "error"}));
  EXPECT_EQ(s.Last().at("error"), "decrypt message failed");
  auto m = moods(server);
  // One scary close is enough here; the other side's mood is not pinned down.
  EXPECT_NE(std::find(m.begin(), m.end(), "scary"), m.end());
}

// Events of one kind the server saw.
std::size_t countEvents(const RendezvousServer& s, const std::string& kind) {
  std::size_t n = 0;
  for (const auto& line : s.Report()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == kind) ++n;
  }
  return n;
}

// A text the receiver could not read from the mailbox is refused before a
// code is made: one error line, status 1, and the server never hears of it.
TEST(TextTransfer, TextTooLongForTheMailboxIsRefusedBeforeTheCode) {
  RendezvousServer server;
  auto s = Finish(*Sidecar("send-text", with(common(server), {"--message", std::string(20000, 'x')})));
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.Types(), (std::vector<std::string>{"error"}));
  const std::string err = s.Last().value("error", "");
  // The start and end of the message are checked separately, which leaves the sealed size between
  // them open.
  EXPECT_TRUE(err.starts_with("message too long: 20000 bytes of text make a ")) << err;
  EXPECT_TRUE(err.ends_with("-byte mailbox message, the limit is 32768")) << err;
  EXPECT_EQ(countEvents(server, "bind"), 0u);
}

// The boundary, found from outside: the longest text send-text accepts
// really arrives whole, and one byte more is refused before any code line.
TEST(TextTransfer, LongestAcceptedTextArrivesAndOneMoreIsRefused) {
  RendezvousServer server;
  // Whether send-text takes a text of n bytes: it prints a code (the run
  // is then stopped) or refuses it at once.
  auto accepted = [&](std::size_t n) {
    auto p = Sidecar("send-text", with(common(server), {"--message", std::string(n, 'x')}));
    // A refused run prints an error line instead of a code, so the first line alone decides.
    auto line = p->ReadLine(std::chrono::seconds(30));
    bool code = line && nlohmann::json::parse(*line, nullptr, false).value("type", "") == "code";
    // An accepted sender would go on waiting for a receiver that is not coming.
    p->Kill();
    return code;
  };
  std::size_t lo = 1, hi = 32768;  // 32768 bytes double to more than the limit when sealed
  // These two checks set up what the search relies on: lo is accepted and hi is refused.
  EXPECT_TRUE(accepted(lo));
  EXPECT_FALSE(accepted(hi));
  // Each round keeps lo accepted and hi refused and halves the gap, so lo ends as the longest
  // accepted length. From 1 and 32768 the first probe is 16384, and at most 15 rounds, each with
  // its own process, are needed.
  while (hi - lo > 1) {
    std::size_t mid = (lo + hi) / 2;
    (accepted(mid) ? lo : hi) = mid;
  }
  const std::size_t longest = lo;
  // Puts the length found into the test report; it does not affect the result.
  RecordProperty("longest_text", static_cast<int>(longest));

  const std::string text(longest, 'x');
  auto sender = Sidecar("send-text", with(common(server), {"--message", text}));
  auto receiver = Sidecar("recv-text", with(common(server), {"--code", ReadCode(*sender)}));
  auto r = Finish(*receiver);
  auto s = Finish(*sender);
  EXPECT_EQ(r.status, 0) << r.stderrText;
  EXPECT_EQ(r.events.at(0).value("message", ""), text);
  EXPECT_EQ(s.status, 0) << s.stderrText;
  EXPECT_EQ(s.Last().value("type", ""), "complete");

  // The probes and the transfer above used this same server, so the refused run is measured
  // against the count so far, not against zero.
  const std::size_t binds = countEvents(server, "bind");
  auto over = Finish(*Sidecar("send-text", with(common(server), {"--message", std::string(longest + 1, 'x')})));
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.Types(), (std::vector<std::string>{"error"}));
  EXPECT_TRUE(over.Last()
                  .value("error", "")
                  .starts_with("message too long: " + std::to_string(longest + 1) + " bytes of text make a "))
      << over.stderrText;
  EXPECT_EQ(countEvents(server, "bind"), binds) << "the refused run contacted the server";
}

TEST(TextTransfer, ReceiverThatNeverComesEndsAtTheDeadline) {
  RendezvousServer server;
  // Started before the process is, so the time measured includes its start-up as well as the 1500
  // ms wait.
  auto start = std::chrono::steady_clock::now();
  auto sender = Sidecar("send-text", with(common(server), {"--message", "anyone?", "--timeout", "1500ms"}));
  // The code is read but handed to nobody: the sender got as far as waiting, and the deadline is
  // what ends it.
  ReadCode(*sender);
  auto s = Finish(*sender);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.raw.back(), R"({"type":"error","error":"context deadline exceeded"})");
  // The lower bound leaves 100 ms of slack under the timeout. The upper one shows that the flag,
  // not some much longer wait, ended the run.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(TextTransfer, VerifierCallbackAcceptsOrRejects) {
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accept" : "reject");
    RendezvousServer server;
    // The verifier callback is reached through the test peer's --verify flag, which also makes it
    // print the verifier it was given.
    auto sender =
        TestPeer("send-text", with(common(server), {"--message", "checked", "--verify", accept ? "accept" : "reject"}));
    auto receiver = Sidecar("recv-text", with(common(server), {"--code", ReadCode(*sender)}));
    auto r = Finish(*receiver);
    auto s = Finish(*sender);
    // Stays empty if no verifier event was printed, and the length check below then fails.
    std::string verifier;
    for (const auto& e : s.events)
      if (e.value("type", "") == "verifier") verifier = e.value("verifier", "");
    // 64 lowercase hex digits stand for 32 bytes.
    EXPECT_EQ(verifier.size(), 64u);
    EXPECT_EQ(verifier.find_first_not_of("0123456789abcdef"), std::string::npos);
    if (accept) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.events.at(0).at("message"), "checked");
      EXPECT_EQ(s.Last().value("type", ""), "complete");
    } else {
      EXPECT_EQ(r.status, 1);
      // The receiver reports the sender's own reason behind a "TransferError: " prefix. The peer
      // waits for its closing steps before it exits, which gives that reason time to arrive.
      EXPECT_EQ(r.Last().at("error"), "TransferError: sender rejected verification check, abandoned transfer");
      EXPECT_EQ(s.Last().at("error"), "sender rejected verification check, abandoned transfer");
    }
  }
}

}  // namespace
}  // namespace e2e
