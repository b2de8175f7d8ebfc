#include "wormhole/transit/file_transport.h"

#include <set>

#include "internal/errors/system_error.h"
#include "wormhole/transit/accept_race.h"
#include "wormhole/transit/dial_race.h"
#include "wormhole/transit/handshake.h"
#include "wormhole/transit/local_addresses.h"

namespace wormhole::transit {

std::function<std::vector<std::string>()> nonLocalhostAddresses = LocalNonLoopbackAddresses;
std::chrono::nanoseconds directConnectTimeout = std::chrono::seconds(5);
// A relay that works answers a connect within a round trip. Ten seconds
// leave room for the first three retransmissions of a lost SYN (after 1, 3
// and 7 seconds), and stop a connect to a relay whose packets are dropped
// well before the system gives up on its own (about two minutes), so the
// task and its socket do not linger. Nothing waits on this connect: direct
// connections are offered and accepted meanwhile.
std::chrono::nanoseconds relayConnectTimeout = std::chrono::seconds(10);

namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

// The direct addresses of the peer's hints, each once.
std::vector<PeerAddress> uniqueDirectAddresses(const session::transitMsg& peer) {
  std::vector<PeerAddress> addrs;
  std::set<std::string> seen;
  for (auto& a : DirectAddresses(peer)) {
    if (seen.insert(a.text).second) addrs.push_back(std::move(a));
  }
  return addrs;
}

}  // namespace

struct fileTransport::Impl {
  // The file sender's tasks' shared state, made by the first of startRelay
  // and acceptConnection.
  std::shared_ptr<AcceptState> SenderState(const async::Context& ctx) {
    if (!sender) sender = NewAcceptState(ctx, transitKey);
    return sender;
  }

  async::Executor ex;
  std::optional<Tcp::acceptor> listener;
  std::shared_ptr<AcceptState> sender;
  bool relayStarted = false;
  std::string relayAddr;
  bool acceptedViaRelay = false;
  SharedTransitKey transitKey;
  std::string appID;
};

fileTransport::fileTransport(async::Executor ex, crypto::Key transitKey, std::string appID, std::string relayAddr)
    : impl_(std::make_unique<Impl>()) {
  impl_->ex = ex;
  impl_->relayAddr = std::move(relayAddr);
  impl_->transitKey = std::make_shared<const crypto::Key>(std::move(transitKey));
  impl_->appID = std::move(appID);
}

fileTransport::~fileTransport() {
  // Nothing of the sender's is left running: the relay task, and every
  // handshake still going on, end with their connections closed.
  if (impl_->sender) EndAcceptTasks(*impl_->sender);
}

Status fileTransport::listen() {
  Tcp::acceptor a(impl_->ex);
  boost::system::error_code ec;
  const Tcp::endpoint any(Tcp::v4(), 0);
  a.open(any.protocol(), ec);
  if (!ec) a.bind(any, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(SystemError("listen tcp 0.0.0.0:0", ec));
  impl_->listener.emplace(std::move(a));
  return Status{};
}

Status fileTransport::startRelay(const async::Context& ctx) {
  if (impl_->relayAddr.empty()) return Status{};
  auto relay = ParseRelayAddress(impl_->relayAddr);
  if (!relay) return Fail(relay.error());
  auto st = impl_->SenderState(ctx);
  StartRelayTask(impl_->ex, std::move(*relay), st);
  impl_->relayStarted = true;
  return Status{};
}

Result<session::transitMsg> fileTransport::makeTransitMsg() const {
  std::optional<int> port;
  std::vector<std::string> addrs;
  if (impl_->listener) {
    boost::system::error_code ec;
    auto ep = impl_->listener->local_endpoint(ec);
    if (ec) return Fail(SystemError("listener address", ec));
    port = ep.port();
    addrs = nonLocalhostAddresses();
  }
  std::optional<std::string_view> relay;
  if (impl_->relayStarted) relay = impl_->relayAddr;
  return BuildTransitMsg(port, addrs, relay);
}

bool fileTransport::acceptedViaRelay() const { return impl_->acceptedViaRelay; }

async::Task<Result<Tcp::socket>> fileTransport::acceptConnection(const async::Context& ctx) {
  auto st = impl_->SenderState(ctx);
  std::optional<Tcp::acceptor> listener = std::move(impl_->listener);
  impl_->listener.reset();
  auto accepted = co_await AcceptFirst(ctx, st, std::move(listener));
  if (!accepted) co_return Fail(accepted.error());
  impl_->acceptedViaRelay = accepted->viaRelay;
  co_return std::move(accepted->sock);
}

async::Task<std::optional<Tcp::socket>> fileTransport::connectDirect(const async::Context& ctx,
                                                                     const session::transitMsg& peer) {
  std::vector<PeerAddress> addrs = uniqueDirectAddresses(peer);
  co_return co_await RunPhase(ctx, std::move(addrs), directConnectTimeout, false, impl_->transitKey);
}

async::Task<std::optional<Tcp::socket>> fileTransport::connectViaRelay(const async::Context& ctx,
                                                                       const session::transitMsg& peer) {
  // Relay addresses are not de-duplicated: each one is its own attempt.
  std::vector<PeerAddress> addrs = RelayAddresses(peer);
  co_return co_await RunPhase(ctx, std::move(addrs), kRelayPhaseTimeout, true, impl_->transitKey);
}

async::Task<std::optional<TransitConnection>> fileTransport::connectAny(const async::Context& ctx,
                                                                        const session::transitMsg& peer,
                                                                        std::chrono::nanoseconds relayAfter) {
  // The same addresses as the two phases: direct ones once each, relay
  // ones each time they appear.
  std::vector<PeerAddress> direct = uniqueDirectAddresses(peer);
  std::vector<PeerAddress> relays = RelayAddresses(peer);
  co_return co_await RunOverlapped(ctx, std::move(direct), std::move(relays), relayAfter, impl_->transitKey);
}

}  // namespace wormhole::transit
