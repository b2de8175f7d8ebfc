#include "wormhole/transit/accept_race.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "internal/async/queue.h"
#include "internal/async/signal.h"
#include "internal/errors/system_error.h"

namespace wormhole::transit {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// A connection in the acceptor's hands. Shared by the handshake task, its
// watcher and, once offered, the acceptor, which marks it taken.
struct Candidate {
  explicit Candidate(Tcp::socket s) : sock(std::move(s)) {}
  Tcp::socket sock;
  bool taken = false;
  bool viaRelay = false;
};
using CandidatePtr = std::shared_ptr<Candidate>;

// Fires a signal on every way out of a scope.
struct FireOnExit {
  async::Signal s;
  ~FireOnExit() { s.Fire(); }
};

}  // namespace

struct AcceptState {
  AcceptState(async::Context c, SharedTransitKey k)
      : ctx(c), relay(c.WithCancel()), readyCh(c.GetExecutor(), 0), cancelCh(c.GetExecutor()), key(std::move(k)) {}
  // The transfer's context: every write of these tasks is bound to it.
  async::Context ctx;
  // The relay task's own context, a child of ctx ended by End().
  std::pair<async::Context, async::CancelFunc> relay;
  // Connections whose handshake completed, handed over one at a time.
  async::Queue<CandidatePtr> readyCh;
  // Fired once, when the acceptor has decided: ends every other task.
  async::Signal cancelCh;
  // The error that ended accepting, and the acceptor's wake-up. Setting
  // the error never blocks, so the accept task always ends.
  std::optional<Error> acceptErrCh;
  async::CancelFunc wakeAcceptor;
  SharedTransitKey key;

  void End() {
    cancelCh.Fire();
    relay.second();
  }
};

namespace {

// Closes the connection if the acceptor decides before the handshake has
// released the watcher; the pending read or write on it then fails.
async::Task<void> watchHandshake(CandidatePtr c, async::Signal okCh, async::Signal cancelCh) {
  co_await (okCh.Wait() || cancelCh.Wait());
  if (!okCh.Fired()) CloseQuietly(c->sock);
}

// Sender role: our header first, then the peer's must match.
async::Task<bool> senderHandshake(const async::Context& ctx, Tcp::socket& sock, const crypto::Key& key) {
  const std::string header = senderHandshakeHeader(key.Bytes());
  if (auto step = co_await WriteAll(ctx, sock, header); !step) co_return false;
  const std::string want = receiverHandshakeHeader(key.Bytes());
  std::string got(want.size(), '\0');
  if (auto step = co_await ReadExact(ctx, sock, got); !step) co_return false;
  co_return SameSecret(got, want);
}

async::Task<void> handleIncomingConnection(CandidatePtr c, std::shared_ptr<AcceptState> st) {
  auto ex = c->sock.get_executor();
  async::Signal okCh(ex);
  async::Spawn(ex, watchHandshake(c, okCh, st->cancelCh));
  FireOnExit release{okCh};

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
async::Task<void> relayTask(PeerAddress relay, std::shared_ptr<AcceptState> st) {
  const async::Context& relayCtx = st->relay.first;
  auto [dialCtx, stopDial] = relayCtx.WithTimeout(relayConnectTimeout);
  auto conn = co_await DialTCP(dialCtx, relay);
  stopDial();
  if (!conn) co_return;
  auto c = std::make_shared<Candidate>(std::move(*conn));
  c->viaRelay = true;
  if (auto waited = co_await RequestRelay(relayCtx, c->sock, *st->key); !waited) {
    CloseQuietly(c->sock);
    co_return;
  }
  co_await handleIncomingConnection(c, st);
}

async::Task<void> acceptLoop(std::shared_ptr<Tcp::acceptor> listener, std::shared_ptr<AcceptState> st) {
  for (;;) {
    auto [ec, sock] = co_await listener->async_accept(async::kUseTuple);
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
    async::Spawn(listener->get_executor(), handleIncomingConnection(std::make_shared<Candidate>(std::move(sock)), st));
  }
}

}  // namespace

std::shared_ptr<AcceptState> NewAcceptState(const async::Context& ctx, SharedTransitKey key) {
  return std::make_shared<AcceptState>(ctx, std::move(key));
}

void EndAcceptTasks(AcceptState& st) { st.End(); }

void StartRelayTask(async::Executor ex, PeerAddress relay, std::shared_ptr<AcceptState> st) {
  async::Spawn(ex, relayTask(std::move(relay), std::move(st)));
}

async::Task<Result<TransitConnection>> AcceptFirst(const async::Context& ctx, std::shared_ptr<AcceptState> st,
                                                   std::optional<Tcp::acceptor> acceptor) {
  // Every way out ends the other tasks, also when this call is abandoned.
  struct EndTasks {
    std::shared_ptr<AcceptState> st;
    ~EndTasks() { st->End(); }
  } ender{st};
  auto [waitCtx, wake] = ctx.WithCancel();
  st->wakeAcceptor = wake;

  std::shared_ptr<Tcp::acceptor> listener;
  if (acceptor) {
    listener = std::make_shared<Tcp::acceptor>(std::move(*acceptor));
    async::Spawn(listener->get_executor(), acceptLoop(listener, st));
  }
  // The listener is closed on every way out; its accept loop then ends.
  struct CloseListener {
    std::shared_ptr<Tcp::acceptor> l;
    ~CloseListener() {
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
  CandidatePtr c = *r;
  c->taken = true;
  st->End();
  // Bound to ctx: a cancel that comes while "go\n" is written ends the
  // transfer here, and one that came before is seen before writing.
  if (auto s = co_await WriteAll(ctx, c->sock, kGo); !s) {
    CloseQuietly(c->sock);
    co_return Fail(s.error());
  }
  co_return TransitConnection{std::move(c->sock), c->viaRelay};
}

}  // namespace wormhole::transit
