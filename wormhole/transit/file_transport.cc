#include "wormhole/transit/file_transport.h"

#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <charconv>
#include <set>

#include "internal/async/queue.h"
#include "internal/async/signal.h"
#include "internal/errors/system_error.h"
#include "wormhole/transit/handshake.h"
#include "wormhole/transit/host_port.h"
#include "wormhole/transit/local_addresses.h"

namespace wormhole {

std::function<std::vector<std::string>()> nonLocalhostAddresses = localNonLoopbackAddresses;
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
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// The transit key, shared by a transport and all the tasks it starts.
using sharedKey = std::shared_ptr<const crypto::Key>;

constexpr std::chrono::seconds kRelayPhaseTimeout{5};

void closeQuietly(tcp::socket& s) {
  boost::system::error_code ec;
  s.close(ec);
}

void noDelay(tcp::socket& s) {
  // Handshake lines and the final acknowledgement are small writes that
  // must not wait for Nagle's algorithm.
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
}

// Fires a signal on every way out of a scope.
struct fireOnExit {
  async::Signal s;
  ~fireOnExit() { s.fire(); }
};

// Reads exactly out.size() bytes. With a context, its end cancels the read
// and is the error; without one, only closing the socket ends the read.
async::Task<Status> readExact(const async::Context* ctx, tcp::socket& s, std::span<char> out) {
  asio::cancellation_signal unused;
  std::optional<async::CancelGuard> g;
  if (ctx != nullptr) {
    g.emplace(*ctx);
    if (g->ended()) co_return fail(*ctx->err());
  }
  auto slot = g ? g->slot() : unused.slot();
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(out.data(), out.size()),
                                           asio::bind_cancellation_slot(slot, async::useTuple));
  if (g && g->ended()) co_return fail(*ctx->err());
  if (ec == asio::error::eof) co_return fail(n == 0 ? errEOF() : errUnexpectedEOF());
  if (ec) co_return fail(systemError("read", ec));
  co_return Status{};
}

async::Task<Status> writeAll(const async::Context* ctx, tcp::socket& s, std::string_view data) {
  asio::cancellation_signal unused;
  std::optional<async::CancelGuard> g;
  if (ctx != nullptr) {
    g.emplace(*ctx);
    if (g->ended()) co_return fail(*ctx->err());
  }
  auto slot = g ? g->slot() : unused.slot();
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data.data(), data.size()),
                                            asio::bind_cancellation_slot(slot, async::useTuple));
  if (g && g->ended()) co_return fail(*ctx->err());
  if (ec) co_return fail(systemError("write", ec));
  co_return Status{};
}

bool sameSecret(std::string_view got, std::string_view want) {
  // Every byte is examined: no early exit that would time the comparison.
  return got.size() == want.size() && sodium_memcmp(got.data(), want.data(), want.size()) == 0;
}

// Opens a TCP connection to host:port under ctx. `text` names the address
// in the error.
async::Task<Result<tcp::socket>> dialTCP(const async::Context& ctx, std::string host, std::string port,
                                         std::string text) {
  auto ex = ctx.executor();
  const std::string prefix = "dial tcp " + text;
  if (ctx.done()) co_return fail(*ctx.err());

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code aec;
  auto addr = asio::ip::make_address(host, aec);
  unsigned portNum = 0;
  auto [pend, pec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  const bool numericPort = pec == std::errc{} && pend == port.data() + port.size() && !port.empty();
  if (numericPort && portNum > 65535) co_return fail(prefix + ": invalid port");
  if (!aec && numericPort) {
    endpoints.emplace_back(addr, static_cast<unsigned short>(portNum));
  } else {
    tcp::resolver resolver(ex);
    auto reg = ctx.onDone([&resolver] { resolver.cancel(); });
    auto [ec, results] = co_await resolver.async_resolve(host, port, async::useTuple);
    if (ctx.done()) co_return fail(*ctx.err());
    if (ec) co_return fail(systemError(prefix, ec));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    tcp::socket s(ex);
    async::CancelGuard g(ctx);
    if (g.ended()) co_return fail(*ctx.err());
    auto [ec] = co_await s.async_connect(ep, g.bind());
    if (g.ended()) co_return fail(*ctx.err());
    if (!ec) {
      noDelay(s);
      co_return std::move(s);
    }
    last = ec;
  }
  co_return fail(systemError(prefix, last));
}

// ---- File sender ----

// A connection in the acceptor's hands. Shared by the handshake task, its
// watcher and, once offered, the acceptor, which marks it taken.
struct candidate {
  explicit candidate(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  bool taken = false;
  bool viaRelay = false;
};
using candidatePtr = std::shared_ptr<candidate>;

// What the file sender's tasks share (the relay task, the accept task and
// one handshake task per connection); they may outlive the transport.
struct acceptState {
  acceptState(async::Context c, sharedKey k)
      : ctx(c), relay(c.withCancel()), readyCh(c.executor(), 0), cancelCh(c.executor()), key(std::move(k)) {}
  // The transfer's context: every write of these tasks is bound to it.
  async::Context ctx;
  // The relay task's own context, a child of ctx ended by end().
  std::pair<async::Context, async::CancelFunc> relay;
  // Connections whose handshake completed, handed over one at a time.
  async::Queue<candidatePtr> readyCh;
  // Fired once, when the acceptor has decided: ends every other task.
  async::Signal cancelCh;
  // The error that ended accepting, and the acceptor's wake-up. Setting
  // the error never blocks, so the accept task always ends.
  std::optional<Error> acceptErrCh;
  async::CancelFunc wakeAcceptor;
  sharedKey key;

  // Ends every task still running: once the acceptor has decided, and when
  // the transport goes away without accepting.
  void end() {
    cancelCh.fire();
    relay.second();
  }
};

// Closes the connection if the acceptor decides before the handshake has
// released the watcher; the pending read or write on it then fails.
async::Task<void> watchHandshake(candidatePtr c, async::Signal okCh, async::Signal cancelCh) {
  co_await (okCh.wait() || cancelCh.wait());
  if (!okCh.fired()) closeQuietly(c->sock);
}

// Sender role: our header first, then the peer's must match.
async::Task<bool> senderHandshake(const async::Context& ctx, tcp::socket& sock, const crypto::Key& key) {
  // Texts passed to a coroutine are named: GCC 12 mishandles non-trivial
  // temporaries inside co_await expressions.
  const std::string header = senderHandshakeHeader(key.bytes());
  if (auto step = co_await writeAll(&ctx, sock, header); !step) co_return false;
  const std::string want = receiverHandshakeHeader(key.bytes());
  std::string got(want.size(), '\0');
  if (auto step = co_await readExact(&ctx, sock, got); !step) co_return false;
  co_return sameSecret(got, want);
}

async::Task<void> handleIncomingConnection(candidatePtr c, std::shared_ptr<acceptState> st) {
  auto ex = c->sock.get_executor();
  async::Signal okCh(ex);
  async::spawn(ex, watchHandshake(c, okCh, st->cancelCh));
  fireOnExit release{okCh};

  if (!co_await senderHandshake(st->ctx, c->sock, *st->key)) {
    closeQuietly(c->sock);
    co_return;
  }
  okCh.fire();

  bool delivered = false;
  if (!st->cancelCh.fired()) {
    auto r = co_await (st->readyCh.send(c) || st->cancelCh.wait());
    delivered = r.index() == 0 && std::get<0>(r);
  }
  if (delivered || c->taken) co_return;  // the acceptor writes "go\n"
  (void)co_await writeAll(&st->ctx, c->sock, kNevermind);
  closeQuietly(c->sock);
}

// Writes the relay request and waits for the relay's "ok\n", which comes
// once the peer's connection with the same token has arrived: after the
// peer has accepted the offer, however long that takes. Bounded by ctx.
async::Task<Status> waitForRelayPeer(const async::Context& ctx, tcp::socket& sock, const crypto::Key& key) {
  const std::string request = relayHandshakeHeader(key.bytes());
  if (auto s = co_await writeAll(&ctx, sock, request); !s) co_return s;
  std::array<char, 3> answer{};
  if (auto s = co_await readExact(&ctx, sock, answer); !s) co_return s;
  if (std::string_view(answer.data(), answer.size()) != kRelayOk) {
    co_return fail("got non ok status from relay server");
  }
  co_return Status{};
}

// The relay task. Its failure is not reported: the relay is a fallback,
// and the acceptor goes on with direct connections.
async::Task<void> relayTask(std::string host, std::string port, std::string addr, std::shared_ptr<acceptState> st) {
  const async::Context& relayCtx = st->relay.first;
  auto [dialCtx, stopDial] = relayCtx.withTimeout(relayConnectTimeout);
  auto conn = co_await dialTCP(dialCtx, host, port, addr);
  stopDial();
  if (!conn) co_return;
  auto c = std::make_shared<candidate>(std::move(*conn));
  c->viaRelay = true;
  if (auto waited = co_await waitForRelayPeer(relayCtx, c->sock, *st->key); !waited) {
    closeQuietly(c->sock);
    co_return;
  }
  co_await handleIncomingConnection(c, st);
}

async::Task<void> acceptLoop(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<acceptState> st) {
  for (;;) {
    auto [ec, sock] = co_await listener->async_accept(async::useTuple);
    if (ec) {
      // Closing the listener (the acceptor has returned) ends the loop
      // quietly; any other failure ends accepting.
      if (ec != asio::error::operation_aborted && !st->cancelCh.fired()) {
        st->acceptErrCh = systemError("accept", ec);
        st->wakeAcceptor();
      }
      co_return;
    }
    if (st->cancelCh.fired()) {
      closeQuietly(sock);
      co_return;
    }
    noDelay(sock);
    async::spawn(listener->get_executor(), handleIncomingConnection(std::make_shared<candidate>(std::move(sock)), st));
  }
}

// ---- File receiver ----

// One attempt's single report: the confirmed connection, or none.
struct attemptReport {
  std::string addr;
  std::optional<tcp::socket> conn;
  bool viaRelay = false;
};
using reportQueue = async::Queue<attemptReport>;

// Receiver role. Every step is bound to the attempt context, so that the
// end of the phase also ends an attempt whose peer never speaks.
async::Task<bool> receiverHandshake(const async::Context& ctx, tcp::socket& sock, const crypto::Key& key) {
  const std::string want = senderHandshakeHeader(key.bytes());
  std::string got(want.size(), '\0');
  if (auto step = co_await readExact(&ctx, sock, got); !step) co_return false;
  if (!sameSecret(got, want)) co_return false;
  const std::string header = receiverHandshakeHeader(key.bytes());
  if (auto step = co_await writeAll(&ctx, sock, header); !step) co_return false;
  std::array<char, 3> answer{};
  if (auto step = co_await readExact(&ctx, sock, answer); !step) co_return false;
  co_return std::string_view(answer.data(), answer.size()) == kGo;
}

async::Task<void> directRecvHandshake(async::Context ctx, std::string addr, tcp::socket conn,
                                      std::shared_ptr<reportQueue> reports, sharedKey key, bool viaRelay) {
  attemptReport r{std::move(addr), std::nullopt, viaRelay};
  if (co_await receiverHandshake(ctx, conn, *key)) {
    r.conn.emplace(std::move(conn));
  } else {
    closeQuietly(conn);
  }
  co_await reports->send(std::move(r));
}

async::Task<void> connectToSingleHost(async::Context ctx, peerAddress a, std::shared_ptr<reportQueue> reports,
                                      sharedKey key) {
  const std::string port = std::to_string(a.port);
  auto conn = co_await dialTCP(ctx, a.host, port, a.text);
  if (!conn) {
    attemptReport failed{a.text, std::nullopt, false};
    co_await reports->send(std::move(failed));
    co_return;
  }
  co_await directRecvHandshake(ctx, a.text, std::move(*conn), reports, std::move(key), false);
}

async::Task<void> connectToRelay(async::Context ctx, peerAddress a, std::shared_ptr<reportQueue> reports,
                                 sharedKey key) {
  const std::string port = std::to_string(a.port);
  auto conn = co_await dialTCP(ctx, a.host, port, a.text);
  bool ok = conn.has_value();
  if (ok) {
    const std::string request = relayHandshakeHeader(key->bytes());
    auto written = co_await writeAll(&ctx, *conn, request);
    ok = written.has_value();
  }
  if (ok) {
    std::array<char, 3> answer{};
    auto read = co_await readExact(&ctx, *conn, answer);
    ok = read.has_value() && std::string_view(answer.data(), answer.size()) == kRelayOk;
  }
  if (!ok) {
    if (conn) closeQuietly(*conn);
    attemptReport failed{a.text, std::nullopt, true};
    co_await reports->send(std::move(failed));
    co_return;
  }
  co_await directRecvHandshake(ctx, a.text, std::move(*conn), reports, std::move(key), true);
}

// Runs one attempt per address at the same time, for up to `limit` and no
// longer than ctx. The first confirmed connection decides the phase: every
// other attempt is cancelled at once (a dial still in progress stops, a
// handshake waiting on a silent peer is closed), rather than waited for.
// Without a confirmed connection the phase ends when every attempt has
// failed or at its deadline.
async::Task<std::optional<tcp::socket>> runPhase(const async::Context& ctx, std::vector<peerAddress> addrs,
                                                 std::chrono::nanoseconds limit, bool viaRelay, sharedKey key) {
  if (addrs.empty() || ctx.done()) co_return std::nullopt;
  auto ex = ctx.executor();
  auto [phaseCtx, endPhase] = ctx.withTimeout(limit);
  // Room for every report: an attempt never waits to hand one over, even
  // after the phase has been decided and nobody reads them any more (a
  // late connection in a report nobody takes is closed with it).
  auto reports = std::make_shared<reportQueue>(ex, addrs.size());
  for (const auto& a : addrs) {
    async::spawn(ex,
                 viaRelay ? connectToRelay(phaseCtx, a, reports, key) : connectToSingleHost(phaseCtx, a, reports, key));
  }

  std::optional<tcp::socket> chosen;
  for (std::size_t i = 0; i < addrs.size() && !chosen; ++i) {
    auto r = co_await reports->receive();
    if (!r) break;  // the queue is closed only below
    if (r->conn) chosen = std::move(r->conn);
  }
  endPhase();
  reports->close();
  co_return chosen;
}

// Both kinds of attempt, overlapping: the direct ones at once, for up to
// directConnectTimeout; the relay ones `relayAfter` later, or as soon as
// every direct attempt has failed, each for up to kRelayPhaseTimeout from
// their start. The first confirmed connection, of either kind, decides:
// every other attempt is cancelled then. Without one, the search ends once
// every attempt has failed or reached its deadline, or with ctx.
async::Task<std::optional<transitConnection>> runOverlapped(const async::Context& ctx, std::vector<peerAddress> direct,
                                                            std::vector<peerAddress> relays,
                                                            std::chrono::nanoseconds relayAfter, sharedKey key) {
  if (ctx.done() || (direct.empty() && relays.empty())) co_return std::nullopt;
  auto ex = ctx.executor();
  // Room for every report, as in runPhase.
  auto reports = std::make_shared<reportQueue>(ex, direct.size() + relays.size());
  auto [directCtx, endDirect] = ctx.withTimeout(directConnectTimeout);
  for (const auto& a : direct) async::spawn(ex, connectToSingleHost(directCtx, a, reports, key));
  auto [relayDue, stopRelayDue] = ctx.withTimeout(relayAfter);
  std::optional<std::pair<async::Context, async::CancelFunc>> relayPhase;
  auto startRelays = [&] {
    relayPhase.emplace(ctx.withTimeout(kRelayPhaseTimeout));
    for (const auto& a : relays) async::spawn(ex, connectToRelay(relayPhase->first, a, reports, key));
  };
  if (direct.empty()) startRelays();

  std::optional<transitConnection> chosen;
  std::size_t reported = 0, directFailed = 0;
  while (!chosen) {
    if (relayPhase && reported == direct.size() + relays.size()) break;  // every attempt failed
    std::optional<attemptReport> r;
    if (relayPhase) {
      r = co_await reports->receive();
      if (!r) break;  // the queue is closed only below
    } else {
      auto got = co_await reports->receive(relayDue);
      if (!got) {
        if (ctx.done()) break;
        startRelays();  // relayAfter has passed
        continue;
      }
      r = std::move(*got);
    }
    ++reported;
    if (r->conn) {
      chosen.emplace(transitConnection{std::move(*r->conn), r->viaRelay});
    } else if (!r->viaRelay && ++directFailed == direct.size() && !relayPhase) {
      startRelays();  // no direct attempt is left to wait for
    }
  }
  stopRelayDue();
  endDirect();
  if (relayPhase) relayPhase->second();
  reports->close();
  co_return chosen;
}

}  // namespace

struct fileTransport::Impl {
  // The file sender's tasks' shared state, made by the first of startRelay
  // and acceptConnection.
  std::shared_ptr<acceptState> senderState(const async::Context& ctx) {
    if (!sender) sender = std::make_shared<acceptState>(ctx, transitKey);
    return sender;
  }

  async::Executor ex;
  std::optional<tcp::acceptor> listener;
  std::shared_ptr<acceptState> sender;
  bool relayStarted = false;
  std::string relayAddr;
  bool acceptedViaRelay = false;
  sharedKey transitKey;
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
  if (impl_->sender) impl_->sender->end();
}

Status fileTransport::listen() {
  tcp::acceptor a(impl_->ex);
  boost::system::error_code ec;
  const tcp::endpoint any(tcp::v4(), 0);
  a.open(any.protocol(), ec);
  if (!ec) a.bind(any, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(systemError("listen tcp 0.0.0.0:0", ec));
  impl_->listener.emplace(std::move(a));
  return Status{};
}

Status fileTransport::startRelay(const async::Context& ctx) {
  if (impl_->relayAddr.empty()) return Status{};
  auto hp = splitHostPort(impl_->relayAddr);
  if (!hp) return fail(hp.error());
  auto st = impl_->senderState(ctx);
  async::spawn(impl_->ex, relayTask(hp->first, hp->second, impl_->relayAddr, st));
  impl_->relayStarted = true;
  return Status{};
}

Result<transitMsg> fileTransport::makeTransitMsg() const {
  std::optional<int> port;
  std::vector<std::string> addrs;
  if (impl_->listener) {
    boost::system::error_code ec;
    auto ep = impl_->listener->local_endpoint(ec);
    if (ec) return fail(systemError("listener address", ec));
    port = ep.port();
    addrs = nonLocalhostAddresses();
  }
  std::optional<std::string_view> relay;
  if (impl_->relayStarted) relay = impl_->relayAddr;
  return buildTransitMsg(port, addrs, relay);
}

bool fileTransport::acceptedViaRelay() const { return impl_->acceptedViaRelay; }

async::Task<Result<tcp::socket>> fileTransport::acceptConnection(const async::Context& ctx) {
  auto st = impl_->senderState(ctx);
  // Every way out ends the other tasks, also when this call is abandoned.
  struct endTasks {
    std::shared_ptr<acceptState> st;
    ~endTasks() { st->end(); }
  } ender{st};
  auto [waitCtx, wake] = ctx.withCancel();
  st->wakeAcceptor = wake;

  std::shared_ptr<tcp::acceptor> listener;
  if (impl_->listener) {
    listener = std::make_shared<tcp::acceptor>(std::move(*impl_->listener));
    impl_->listener.reset();
    async::spawn(impl_->ex, acceptLoop(listener, st));
  }
  // The listener is closed on every way out; its accept loop then ends.
  struct closeListener {
    std::shared_ptr<tcp::acceptor> l;
    ~closeListener() {
      boost::system::error_code ec;
      if (l) l->close(ec);
    }
  } closer{listener};

  auto r = co_await st->readyCh.receive(waitCtx);
  if (!r) {
    st->end();
    if (st->acceptErrCh) co_return fail(*st->acceptErrCh);
    co_return fail(r.error());  // the end of ctx
  }
  candidatePtr c = *r;
  c->taken = true;
  impl_->acceptedViaRelay = c->viaRelay;
  st->end();
  // Bound to ctx: a cancel that comes while "go\n" is written ends the
  // transfer here, and one that came before is seen before writing.
  if (auto s = co_await writeAll(&ctx, c->sock, kGo); !s) {
    closeQuietly(c->sock);
    co_return fail(s.error());
  }
  co_return std::move(c->sock);
}

async::Task<std::optional<tcp::socket>> fileTransport::connectDirect(const async::Context& ctx,
                                                                     const transitMsg& peer) {
  std::vector<peerAddress> addrs;
  std::set<std::string> seen;
  for (auto& a : directAddresses(peer)) {
    if (seen.insert(a.text).second) addrs.push_back(std::move(a));
  }
  co_return co_await runPhase(ctx, std::move(addrs), directConnectTimeout, false, impl_->transitKey);
}

async::Task<std::optional<tcp::socket>> fileTransport::connectViaRelay(const async::Context& ctx,
                                                                       const transitMsg& peer) {
  // Relay addresses are not de-duplicated: each one is its own attempt.
  std::vector<peerAddress> addrs = relayAddresses(peer);
  co_return co_await runPhase(ctx, std::move(addrs), kRelayPhaseTimeout, true, impl_->transitKey);
}

async::Task<std::optional<transitConnection>> fileTransport::connectAny(const async::Context& ctx,
                                                                        const transitMsg& peer,
                                                                        std::chrono::nanoseconds relayAfter) {
  // The same addresses as the two phases: direct ones once each, relay
  // ones each time they appear.
  std::vector<peerAddress> direct;
  std::set<std::string> seen;
  for (auto& a : directAddresses(peer)) {
    if (seen.insert(a.text).second) direct.push_back(std::move(a));
  }
  std::vector<peerAddress> relays = relayAddresses(peer);
  co_return co_await runOverlapped(ctx, std::move(direct), std::move(relays), relayAfter, impl_->transitKey);
}

}  // namespace wormhole
