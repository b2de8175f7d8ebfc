#include "wormhole/peer_watch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <deque>

namespace wormhole {
namespace {

using namespace std::chrono_literals;

// A collector that answers each wait with the next entry of its script
// (a message of the awaited kind, or a failure), and once the script is
// used up waits until it is closed.
class ScriptedCollector final : public session::msgCollector {
 public:
  ScriptedCollector(async::Executor ex, std::deque<Status> script) : script_(std::move(script)), closed_(ex) {}

  async::Task<Status> waitFor(session::collectable) override {
    if (!script_.empty()) {
      co_await boost::asio::post(closed_.GetExecutor(), boost::asio::use_awaitable);  // answered a turn later
      Status next = script_.front();
      script_.pop_front();
      co_return next;
    }
    co_await closed_.Wait();
    co_return Fail("msgCollector closed");
  }
  void Close() override { closed_.Fire(); }

 private:
  std::deque<Status> script_;
  async::Signal closed_;
};

// The watch stops the transfer on a failure the peer reports, whatever
// came before it through the mailbox; anything else ends it quietly.
TEST(PeerWatch, StopsOnlyOnThePeersReport) {
  const std::string report = "TransferError: transfer failed on the receiving side";
  const Status stray{};  // a second "answer", of the kind the watch waits on
  const Status peerFailed = Fail(Error(report, ErrorKind::peer));
  const Status mailboxFailed = Fail(Error("got unexpected phase: x"));
  const struct {
    const char* name;
    std::deque<Status> script;
    bool closeAfterScript;
    std::optional<std::string> heard;
  } cases[] = {
      {"report", {peerFailed}, false, report},
      {"report after a stray answer", {stray, peerFailed}, false, report},
      {"report after two stray answers", {stray, stray, peerFailed}, false, report},
      {"collector closed after a stray answer", {stray}, true, std::nullopt},
      {"mailbox failure of this side", {mailboxFailed}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto ex = io.get_executor();
    auto collector = std::make_shared<ScriptedCollector>(ex, c.script);
    int stops = 0;
    std::optional<std::optional<Error>> heard;
    auto check = [&]() -> async::Task<void> {
      auto watch = PeerWatch::Start(ex, collector, [&stops] { ++stops; });
      if (c.closeAfterScript) collector->Close();  // the script is still played first
      // Ends as soon as the watch does: long before this limit.
      heard = co_await watch->Reported(10s);
    };
    const auto start = std::chrono::steady_clock::now();
    boost::asio::co_spawn(io, check(), boost::asio::detached);
    io.run_for(20s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_TRUE(heard.has_value());
    EXPECT_EQ(heard->has_value(), c.heard.has_value());
    if (*heard && c.heard) {
      EXPECT_EQ((*heard)->Text(), *c.heard);
      EXPECT_TRUE(ReportedByPeer((*heard)->Kind()));
    }
    EXPECT_EQ(stops, c.heard ? 1 : 0);
  }
}

}  // namespace
}  // namespace wormhole
