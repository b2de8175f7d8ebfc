// A rendezvous server's refusal of a request, as a host sees it: the run
// ends at once with the server's reason instead of waiting for its
// deadline.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>

#include "rendezvous/client.h"
#include "sidecars/zelk-wormhole/e2e/peers.h"
#include "testing/run.h"
#include "testing/servers.h"

namespace e2e {
namespace refusals {

using namespace std::chrono_literals;

// A code's nameplate is for two sides. The sender holds it, a second side
// claims it and keeps it (a rendezvous client that never reads the mailbox,
// so it never releases the nameplate), and a third side that comes with
// the code is turned away by the server with "crowded".
TEST(RendezvousRefusal, AThirdSideOnAHeldCodeFailsAtOnce) {
  testsupport::RendezvousServer server;
  const std::vector<std::string> common = {"--rendezvous", server.url(), "--appid", kAppID};
  auto senderArgs = common;
  senderArgs.insert(senderArgs.end(), {"--message", "for one receiver", "--timeout", "60s"});
  auto sender = Sidecar("send-text", senderArgs);
  const std::string code = ReadCode(*sender);
  const std::string nameplate = code.substr(0, code.find('-'));

  auto thirdArgs = common;
  thirdArgs.insert(thirdArgs.begin(), {"--events", "extended"});
  thirdArgs.insert(thirdArgs.end(), {"--code", code, "--timeout", "20s"});
  Outcome third;
  double took = 0;
  testsupport::RunTask([&](boost::asio::io_context& io) -> async::Task<bool> {
    auto [ctx, cancel] = async::Context::Background(io.get_executor()).WithTimeout(60s);
    auto second = rendezvous::Client::NewClient(io.get_executor(), server.url(), "5ec0d5ec0d", kAppID);
    auto connected = co_await second->Connect(ctx);
    if (!connected) {
      ADD_FAILURE() << "second side: " << connected.error().Text();
      co_return false;
    }
    auto attached = co_await second->AttachMailbox(ctx, nameplate);
    if (!attached) {
      ADD_FAILURE() << "second side: " << attached.error().Text();
      co_return false;
    }
    // The second side's connection stays open while the third side runs
    // (this thread waits for it; nothing of the second side needs to run).
    auto started = std::chrono::steady_clock::now();
    auto proc = Sidecar("recv-text", thirdArgs);
    third = Finish(*proc);
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto [bye, c2] = ctx.WithTimeout(2s);
    (void)co_await second->Close(bye, "happy");
    co_return true;
  });

  RecordProperty("third_side_ms", static_cast<int>(took * 1000));
  EXPECT_EQ(third.status, 1) << third.stderrText;
  EXPECT_EQ(third.Last().value("type", ""), "error");
  EXPECT_EQ(third.Last().value("error", ""), "server error: crowded");
  EXPECT_EQ(third.Last().value("kind", ""), "protocol");
  EXPECT_LT(took, 5.0) << "the third side waited for its deadline";
}

// A server that acknowledges the sender's offer and then refuses it: the
// sender ends at once with the server's reason, and its peer, told by the
// sender, ends too, instead of both waiting for their deadlines. Texts go
// through the mailbox alone, so no connection between the sidecars is
// dialled.
TEST(RendezvousRefusal, AnOfferRefusedAfterItsAckEndsTheRun) {
  testsupport::RendezvousServer server({"--refuse-add", "0"});  // the sender's first numbered phase: its offer
  const std::vector<std::string> common = {"--events", "extended", "--rendezvous", server.url(),
                                           "--appid",  kAppID,     "--timeout",    "20s"};
  auto senderArgs = common;
  senderArgs.insert(senderArgs.end(), {"--message", "refused on the way"});
  const auto started = std::chrono::steady_clock::now();
  auto sender = Sidecar("send-text", senderArgs);
  std::string code;
  while (auto line = sender->ReadLine()) {  // after the "connecting" phase
    auto event = nlohmann::json::parse(*line, nullptr, false);
    if (event.is_object() && event.value("type", "") == "code") {
      code = event.value("code", "");
      break;
    }
  }
  ASSERT_FALSE(code.empty()) << "no code line";
  auto receiverArgs = common;
  receiverArgs.insert(receiverArgs.end(), {"--code", code});
  auto receiver = Sidecar("recv-text", receiverArgs);
  const Outcome sent = Finish(*sender);
  const Outcome received = Finish(*receiver);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  EXPECT_EQ(sent.status, 1) << sent.stderrText;
  EXPECT_EQ(sent.Last().value("error", ""), "server error: refused");
  EXPECT_EQ(sent.Last().value("kind", ""), "protocol");
  EXPECT_EQ(received.status, 1) << received.stderrText;
  EXPECT_EQ(received.Last().value("error", ""), "TransferError: transfer failed on the sending side");
  EXPECT_LT(took, 10.0) << "a side waited for its deadline";
}

// A nameplate that is not a few decimal digits never reaches the code line:
// the run ends before it, as the server's fault.
TEST(RendezvousRefusal, ANameplateOtherThanDigitsEndsTheRunBeforeTheCode) {
  testsupport::RendezvousServer server({"--allocated-nameplate", R"("47\u0000")"});
  auto sender = Sidecar("send-text", {"--events", "extended", "--rendezvous", server.url(), "--appid", kAppID,
                                      "--timeout", "5s", "--message", "never offered"});
  const Outcome sent = Finish(*sender);
  EXPECT_EQ(sent.status, 1) << sent.stderrText;
  EXPECT_EQ(sent.Types(), (std::vector<std::string>{"phase", "error"}));  // "connecting", then the error
  EXPECT_EQ(sent.Last().value("error", ""), "invalid nameplate from the server: not 1 to 10 decimal digits");
  EXPECT_EQ(sent.Last().value("kind", ""), "protocol");
}

}  // namespace refusals
}  // namespace e2e
