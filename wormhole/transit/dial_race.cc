#include "wormhole/transit/dial_race.h"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "internal/async/queue.h"

namespace wormhole::transit {
namespace {

using Tcp = boost::asio::ip::tcp;

// One attempt's single report: the confirmed connection, or none.
struct AttemptReport {
  std::optional<Tcp::socket> conn;
  bool viaRelay = false;
};
using ReportQueue = async::Queue<AttemptReport>;

// Receiver role. Every step is bound to the attempt context, so that the
// end of the phase also ends an attempt whose peer never speaks.
async::Task<bool> receiverHandshake(const async::Context& ctx, Tcp::socket& sock, const crypto::Key& key) {
  const std::string want = senderHandshakeHeader(key.Bytes());
  std::string got(want.size(), '\0');
  if (auto step = co_await ReadExact(ctx, sock, got); !step) co_return false;
  if (!SameSecret(got, want)) co_return false;
  const std::string header = receiverHandshakeHeader(key.Bytes());
  if (auto step = co_await WriteAll(ctx, sock, header); !step) co_return false;
  std::array<char, 3> answer{};
  if (auto step = co_await ReadExact(ctx, sock, answer); !step) co_return false;
  co_return std::string_view(answer.data(), answer.size()) == kGo;
}

// One attempt at one address, direct or through a relay: dial, ask the
// relay to pair this connection, then the receiver handshake. Reports
// once, with the connection only when the sender confirmed it.
async::Task<void> attempt(async::Context ctx, PeerAddress a, bool viaRelay, std::shared_ptr<ReportQueue> reports,
                          SharedTransitKey key) {
  AttemptReport r{std::nullopt, viaRelay};
  auto conn = co_await DialTCP(ctx, a);
  if (conn) {
    bool paired = true;
    if (viaRelay) {
      auto relayed = co_await RequestRelay(ctx, *conn, *key);
      paired = relayed.has_value();
    }
    bool confirmed = false;
    if (paired) confirmed = co_await receiverHandshake(ctx, *conn, *key);
    if (confirmed) {
      r.conn.emplace(std::move(*conn));
    } else {
      CloseQuietly(*conn);
    }
  }
  co_await reports->Send(std::move(r));
}

}  // namespace

async::Task<std::optional<Tcp::socket>> RunPhase(const async::Context& ctx, std::vector<PeerAddress> addrs,
                                                 std::chrono::nanoseconds limit, bool viaRelay, SharedTransitKey key) {
  if (addrs.empty() || ctx.Done()) co_return std::nullopt;
  auto ex = ctx.GetExecutor();
  auto [phaseCtx, endPhase] = ctx.WithTimeout(limit);
  // Room for every report: an attempt never waits to hand one over, even
  // after the phase has been decided and nobody reads them any more (a
  // late connection in a report nobody takes is closed with it).
  auto reports = std::make_shared<ReportQueue>(ex, addrs.size());
  for (const auto& a : addrs) async::Spawn(ex, attempt(phaseCtx, a, viaRelay, reports, key));

  std::optional<Tcp::socket> chosen;
  for (std::size_t i = 0; i < addrs.size() && !chosen; ++i) {
    auto r = co_await reports->Receive();
    if (!r) break;  // the queue is closed only below
    if (r->conn) chosen = std::move(r->conn);
  }
  endPhase();
  reports->Close();
  co_return chosen;
}

async::Task<std::optional<TransitConnection>> RunOverlapped(const async::Context& ctx, std::vector<PeerAddress> direct,
                                                            std::vector<PeerAddress> relays,
                                                            std::chrono::nanoseconds relayAfter, SharedTransitKey key) {
  if (ctx.Done() || (direct.empty() && relays.empty())) co_return std::nullopt;
  auto ex = ctx.GetExecutor();
  // Room for every report, as in RunPhase.
  auto reports = std::make_shared<ReportQueue>(ex, direct.size() + relays.size());
  auto [directCtx, endDirect] = ctx.WithTimeout(directConnectTimeout);
  for (const auto& a : direct) async::Spawn(ex, attempt(directCtx, a, false, reports, key));
  auto [relayDue, stopRelayDue] = ctx.WithTimeout(relayAfter);
  std::optional<std::pair<async::Context, async::CancelFunc>> relayPhase;
  auto startRelays = [&] {
    relayPhase.emplace(ctx.WithTimeout(kRelayPhaseTimeout));
    for (const auto& a : relays) async::Spawn(ex, attempt(relayPhase->first, a, true, reports, key));
  };
  if (direct.empty()) startRelays();

  std::optional<TransitConnection> chosen;
  std::size_t reported = 0, directFailed = 0;
  while (!chosen) {
    if (relayPhase && reported == direct.size() + relays.size()) break;  // every attempt failed
    std::optional<AttemptReport> r;
    if (relayPhase) {
      r = co_await reports->Receive();
      if (!r) break;  // the queue is closed only below
    } else {
      auto got = co_await reports->Receive(relayDue);
      if (!got) {
        if (ctx.Done()) break;
        startRelays();  // relayAfter has passed
        continue;
      }
      r = std::move(*got);
    }
    ++reported;
    if (r->conn) {
      chosen.emplace(TransitConnection{std::move(*r->conn), r->viaRelay});
    } else if (!r->viaRelay && ++directFailed == direct.size() && !relayPhase) {
      startRelays();  // no direct attempt is left to wait for
    }
  }
  stopRelayDue();
  endDirect();
  if (relayPhase) relayPhase->second();
  reports->Close();
  co_return chosen;
}

}  // namespace wormhole::transit
