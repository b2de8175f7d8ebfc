#include "rendezvous/websocket.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>

#include "internal/errors/system_error.h"
#include "rendezvous/byte_stream.h"
#include "rendezvous/system_roots.h"
#include "rendezvous/websocket_url.h"

namespace rendezvous {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace ws = boost::beast::websocket;
using Tcp = net::ip::tcp;

bool isIPAddress(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

using Stream = ws::stream<ByteStream, false>;

}  // namespace

// The Beast stream of one connection and its state. Its operations hold a
// reference to it while they run.
class WebSocket::Conn final : public std::enable_shared_from_this<WebSocket::Conn> {
 public:
  // tls: the trust settings of a "wss" connection; null for "ws".
  Conn(async::Executor ex, std::shared_ptr<ssl::context> tls)
      : tls_(std::move(tls)), ws_(tls_ ? ByteStream(ex, *tls_) : ByteStream(ex)) {}

  async::Task<Status> Open(const async::Context& ctx, const Url& u) {
    auto self = shared_from_this();
    Tcp::resolver resolver(socket().get_executor());
    // Resolution cannot take a cancellation slot; cancel it by hand.
    auto reg = ctx.OnDone([this, &resolver] {
      resolver.cancel();
      cancelAll();
    });
    if (ctx.Done()) co_return Fail(*ctx.Err());

    auto [rec, endpoints] = co_await resolver.async_resolve(u.host, u.port, async::kUseTuple);
    if (ctx.Done()) co_return Fail(*ctx.Err());
    if (rec) co_return Fail("lookup " + u.host + ": " + ErrorText(rec));

    auto [cec, ep] = co_await net::async_connect(socket(), endpoints, async::kUseTuple);
    if (ctx.Done()) co_return Fail(*ctx.Err());
    if (cec) co_return Fail("connect: " + ErrorText(cec));
    // Requests and replies are small messages that answer each other: without
    // this, Nagle's algorithm and delayed acknowledgements add tens of
    // milliseconds to every round trip.
    boost::system::error_code nodelayError;
    socket().set_option(Tcp::no_delay(true), nodelayError);

    if (auto* tls = ws_.next_layer().Tls()) {
      // SNI carries names only, never address literals.
      if (!isIPAddress(u.host) && !SSL_set_tlsext_host_name(tls->native_handle(), u.host.c_str())) {
        co_return Fail("tls: cannot set server name");
      }
      tls->set_verify_mode(ssl::verify_peer);
      tls->set_verify_callback(ssl::host_name_verification(u.host));
      auto [hec] = co_await ws_.next_layer().async_tls_handshake(boost::beast::role_type::client, async::kUseTuple);
      if (ctx.Done()) co_return Fail(*ctx.Err());
      if (hec) co_return Fail("tls handshake: " + ErrorText(hec));
    }

    ws_.read_message_max(kReadMessageMax);
    ws_.auto_fragment(false);
    auto [wec] = co_await ws_.async_handshake(u.hostHeader, u.target, async::kUseTuple);
    if (ctx.Done()) co_return Fail(*ctx.Err());
    if (wec) co_return Fail(ErrorText(wec));
    ws_.text(true);
    co_return Status{};
  }

  async::Task<Result<std::string>> Read(const async::Context& ctx) {
    auto self = shared_from_this();
    if (ctx.Done()) co_return Fail(*ctx.Err());
    auto reg = watch(ctx);
    boost::beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, async::kUseTuple);
    if (ec) {
      if (ctx.Done()) co_return Fail(*ctx.Err());
      co_return Fail(ErrorText(ec));
    }
    co_return boost::beast::buffers_to_string(buf.cdata());
  }

  async::Task<Status> Write(const async::Context& ctx, std::string text) {
    auto self = shared_from_this();
    if (ctx.Done()) co_return Fail(*ctx.Err());
    auto reg = watch(ctx);
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(net::buffer(text), async::kUseTuple);
    if (ec) {
      if (ctx.Done()) co_return Fail(*ctx.Err());
      co_return Fail(ErrorText(ec));
    }
    co_return Status{};
  }

  async::Task<void> Close(const async::Context& ctx) {
    auto self = shared_from_this();
    if (closed_) co_return;
    closed_ = true;
    if (!broken_ && ws_.is_open() && !ctx.Done()) {
      // Beast's closing timer: sending our close frame and receiving the
      // server's each end within 5 seconds, or the socket is dropped; the
      // end of ctx drops it sooner.
      ws::stream_base::timeout t{std::chrono::seconds(5), ws::stream_base::none(), false};
      ws_.set_option(t);
      auto reg = watch(ctx);
      co_await ws_.async_close(ws::close_reason(ws::close_code::normal), async::kUseTuple);
    }
    boost::system::error_code ignored;
    socket().shutdown(Tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

 private:
  Tcp::socket& socket() { return ws_.next_layer().TcpSocket(); }

  // Ends every operation on the socket and marks the stream unusable. The
  // socket is closed, not only cancelled: a cancel reaches only operations
  // already pending, and the end of a context can land between two steps of
  // a composed operation (the handshake's write and its read), when nothing
  // is pending; the next step then fails at once on the closed socket.
  void cancelAll() {
    broken_ = true;
    boost::system::error_code ignored;
    socket().close(ignored);
  }

  // While the result lives, the end of ctx cancels the connection's
  // operations. The caller holds a reference to this connection.
  async::Registration watch(const async::Context& ctx) {
    return ctx.OnDone([this] { cancelAll(); });
  }

  std::shared_ptr<ssl::context> tls_;  // outlives ws_
  Stream ws_;
  bool broken_ = false;
  bool closed_ = false;
};

namespace {

std::shared_ptr<ssl::context> defaultTLS() {
  auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
  TrustSystemRoots(*c);
  c->set_verify_mode(ssl::verify_peer);
  return c;
}

}  // namespace

async::Task<Result<std::shared_ptr<WebSocket>>> WebSocket::Dial(const async::Context& ctx, std::string url,
                                                                std::shared_ptr<ssl::context> tls) {
  auto u = ParseUrl(url);
  if (!u) co_return Fail(u.error());
  auto ex = co_await net::this_coro::executor;
  if (!u->secure) {
    tls = nullptr;
  } else if (!tls) {
    tls = defaultTLS();
  }
  auto c = std::make_shared<Conn>(ex, std::move(tls));
  auto st = co_await c->Open(ctx, *u);
  if (!st) co_return Fail(st.error());
  co_return std::shared_ptr<WebSocket>(new WebSocket(std::move(c)));
}

WebSocket::WebSocket(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
WebSocket::~WebSocket() = default;

async::Task<Result<std::string>> WebSocket::Read(const async::Context& ctx) { return conn_->Read(ctx); }

async::Task<Status> WebSocket::Write(const async::Context& ctx, std::string text) {
  return conn_->Write(ctx, std::move(text));
}

async::Task<void> WebSocket::Close(const async::Context& ctx) { return conn_->Close(ctx); }

}  // namespace rendezvous
