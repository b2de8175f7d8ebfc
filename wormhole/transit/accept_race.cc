#include "wormhole/transit/accept_race.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "internal/async/queue.h"
#include "internal/async/signal.h"
#include "internal/errors/system_error.h"

namespace wormhole::transit {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// A connection in the acceptor's hands. Shared by the handshake task, its
// watcher and, once offered, the acceptor, which marks it taken.
struct candidate {
  explicit candidate(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  bool taken = false;
  bool viaRelay = false;
};
using candidatePtr = std::shared_ptr<candidate>;

// Fires a signal on every way out of a scope.
struct fireOnExit {
  async::Signal s;
  ~fireOnExit() { s.Fire(); }
};

}  // namespace

struct acceptState {
  acceptState(async::Context c, sharedTransitKey k)
      : ctx(c), relay(c.WithCancel()), readyCh(c.GetExecutor(), 0), cancelCh(c.GetExecutor()), key(std::move(k)) {}
  // The transfer's context: every write of these tasks is bound to it.
  async::Context ctx;
  // The relay task's own context, a child of ctx ended by End().
  std::pair<async::Context, async::CancelFunc> relay;
  // Connections whose handshake completed, handed over one at a time.
  async::Queue<candidatePtr> readyCh;
  // Fired once, when the acceptor has decided: ends every other task.
  async::Signal cancelCh;
  // The error that ended accepting, and the acceptor's wake-up. Setting
  // the error never blocks, so the accept task always ends.
  std::optional<Error> acceptErrCh;
  async::CancelFunc wakeAcceptor;
  sharedTransitKey key;

  void End() {
    cancelCh.Fire();
    relay.second();
  }
};

namespace {

// Closes the connection if the acceptor decides before the handshake has
// released the watcher; the pending read or write on it then fails.
async::Task<void> watchHandshake(candidatePtr c, async::Signal okCh, async::Signal cancelCh) {
  co_await (okCh.Wait() || cancelCh.Wait());
  if (!okCh.Fired()) CloseQuietly(c->sock);
}

// Sender role: our header first, then the peer's must match.
async::Task<bool> senderHandshake(const async::Context& ctx, tcp::socket& sock, const crypto::Key& key) {
  const std::string header = senderHandshakeHeader(key.Bytes());
  if (auto step = co_await WriteAll(ctx, sock, header); !step) co_return false;
  const std::string want = receiverHandshakeHeader(key.Bytes());
  std::string got(want.size(), '\0');
  if (auto step = co_await ReadExact(ctx, sock, got); !step) co_return false;
  co_return SameSecret(got, want);
}

async::Task<void> handleIncomingConnection(candidatePtr c, std::shared_ptr<acceptState> st) {
  auto ex = c->sock.get_executor();
  async::Signal okCh(ex);
  async::Spawn(ex, watchHandshake(c, okCh, st->cancelCh));
  fireOnExit release{okCh};

  if (!co_await senderHandshake(st->ctx, c->sock, *st->key)) {
    CloseQuietly(c->sock);
    co_return;
  }
  okCh.Fire();

  bool delivered = false;
  if (!st->cancelCh.Fired()) {
    auto r = co_await (st->readyCh.Send(c) || st->cancelCh.Wait());
    delivered = r.index() == 0 && std::get<0>(r);
  }
  if (delivered || c->taken) co_return;  // the acceptor writes "go\n"
  (void)co_await WriteAll(st->ctx, c->sock, kNevermind);
  CloseQuietly(c->sock);
}

// The relay task. The relay's "ok\n" comes once the peer's connection with
// the same token has arrived: after the peer has accepted the offer,
// however long that takes, so that wait is bounded by the relay context
// alone.
async::Task<void> relayTask(peerAddress relay, std::shared_ptr<acceptState> st) {
  const async::Context& relayCtx = st->relay.first;
  auto [dialCtx, stopDial] = relayCtx.WithTimeout(relayConnectTimeout);
  auto conn = co_await DialTCP(dialCtx, relay);
  stopDial();
  if (!conn) co_return;
  auto c = std::make_shared<candidate>(std::move(*conn));
  c->viaRelay = true;
  if (auto waited = co_await RequestRelay(relayCtx, c->sock, *st->key); !waited) {
    CloseQuietly(c->sock);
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
      if (ec != asio::error::operation_aborted && !st->cancelCh.Fired()) {
        st->acceptErrCh = SystemError("accept", ec);
        st->wakeAcceptor();
      }
      co_return;
    }
    if (st->cancelCh.Fired()) {
      CloseQuietly(sock);
      co_return;
    }
    NoDelay(sock);
    async::Spawn(listener->get_executor(), handleIncomingConnection(std::make_shared<candidate>(std::move(sock)), st));
  }
}

}  // namespace

std::shared_ptr<acceptState> NewAcceptState(const async::Context& ctx, sharedTransitKey key) {
  return std::make_shared<acceptState>(ctx, std::move(key));
}

void EndAcceptTasks(acceptState& st) { st.End(); }

void StartRelayTask(async::Executor ex, peerAddress relay, std::shared_ptr<acceptState> st) {
  async::Spawn(ex, relayTask(std::move(relay), std::move(st)));
}

async::Task<Result<transitConnection>> AcceptFirst(const async::Context& ctx, std::shared_ptr<acceptState> st,
                                                   std::optional<tcp::acceptor> acceptor) {
  // Every way out ends the other tasks, also when this call is abandoned.
  struct endTasks {
    std::shared_ptr<acceptState> st;
    ~endTasks() { st->End(); }
  } ender{st};
  auto [waitCtx, wake] = ctx.WithCancel();
  st->wakeAcceptor = wake;

  std::shared_ptr<tcp::acceptor> listener;
  if (acceptor) {
    listener = std::make_shared<tcp::acceptor>(std::move(*acceptor));
    async::Spawn(listener->get_executor(), acceptLoop(listener, st));
  }
  // The listener is closed on every way out; its accept loop then ends.
  struct closeListener {
    std::shared_ptr<tcp::acceptor> l;
    ~closeListener() {
      boost::system::error_code ec;
      if (l) l->close(ec);
    }
  } closer{listener};

  auto r = co_await st->readyCh.Receive(waitCtx);
  if (!r) {
    st->End();
    if (st->acceptErrCh) co_return Fail(*st->acceptErrCh);
    co_return Fail(r.error());  // the end of ctx
  }
  candidatePtr c = *r;
  c->taken = true;
  st->End();
  // Bound to ctx: a cancel that comes while "go\n" is written ends the
  // transfer here, and one that came before is seen before writing.
  if (auto s = co_await WriteAll(ctx, c->sock, kGo); !s) {
    CloseQuietly(c->sock);
    co_return Fail(s.error());
  }
  co_return transitConnection{std::move(c->sock), c->viaRelay};
}

}  // namespace wormhole::transit
