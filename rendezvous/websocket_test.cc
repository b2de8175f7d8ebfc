#include "rendezvous/websocket.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <set>

#include "rendezvous/byte_stream.h"
#include "testing/run.h"

namespace rendezvous {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using Tcp = net::ip::tcp;
using testsupport::RunTask;

using testsupport::ErrText;

// The in-process servers run over the client's own stream type, so that the
// WebSocket code is compiled once for them (the local rendezvous server of
// the end-to-end tests runs over a plain socket).
using ServerStream = websocket::stream<ByteStream>;

Tcp::acceptor listenLoopback(net::io_context& io) { return Tcp::acceptor(io, {net::ip::make_address("127.0.0.1"), 0}); }

// What the in-process server saw.
struct Seen {
  std::set<std::string> headerNames;
  std::string host, target;
  std::string clientText;
  bool clientTextWasText = false;
  websocket::close_reason closeReason;
  bool closedCleanly = false;
};

// Reads the upgrade request itself (to look at it), then sends a message of
// exactly the size limit, a binary one, and one byte too many; reads one
// message and waits for the client's close.
async::Task<void> serveMessages(Tcp::acceptor& acc, Seen& seen) {
  auto [aec, sock] = co_await acc.async_accept(async::kUseTuple);
  if (aec) co_return;
  ServerStream ws(std::move(sock));
  boost::beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto [rec, rn] = co_await http::async_read(ws.next_layer(), buf, req, async::kUseTuple);
  if (rec) co_return;
  for (const auto& f : req) seen.headerNames.insert(std::string(f.name_string()));
  seen.host = std::string(req[http::field::host]);
  seen.target = std::string(req.target());
  auto [hec] = co_await ws.async_accept(req, async::kUseTuple);
  if (hec) co_return;

  // Each message is a named local: g++ 12 does not keep a temporary of an
  // awaited call's arguments alive across the suspension.
  const std::string atLimit(kReadMessageMax, 'a'), binary("bin"), over(kReadMessageMax + 1, 'b');
  ws.text(true);
  (void)co_await ws.async_write(net::buffer(atLimit), async::kUseTuple);
  ws.binary(true);
  (void)co_await ws.async_write(net::buffer(binary), async::kUseTuple);
  ws.text(true);
  (void)co_await ws.async_write(net::buffer(over), async::kUseTuple);

  boost::beast::flat_buffer in;
  auto [ec, n] = co_await ws.async_read(in, async::kUseTuple);
  if (ec) co_return;
  seen.clientText = boost::beast::buffers_to_string(in.cdata());
  seen.clientTextWasText = ws.got_text();
  in.clear();
  auto [cec, cn] = co_await ws.async_read(in, async::kUseTuple);
  seen.closedCleanly = cec == websocket::error::closed;
  seen.closeReason = ws.reason();
}

TEST(WebSocket, HandshakeAndMessageLimit) {
  Seen seen;
  unsigned short port = 0;
  RunTask([&](net::io_context& io) -> async::Task<bool> {
    auto acc = listenLoopback(io);
    port = acc.local_endpoint().port();
    net::co_spawn(io, serveMessages(acc, seen), net::detached);

    auto [ctx, cancel] = async::Context::Background(io.get_executor()).WithTimeout(20s);
    auto conn = co_await WebSocket::Dial(ctx, "ws://127.0.0.1:" + std::to_string(port) + "/v1?x=1");
    if (!conn) {
      ADD_FAILURE() << "dial: " << conn.error().Text();
      co_return false;
    }
    auto ws = *conn;
    auto atLimit = co_await ws->Read(ctx);
    EXPECT_TRUE(atLimit && atLimit->size() == kReadMessageMax) << ErrText(atLimit);
    auto binary = co_await ws->Read(ctx);
    EXPECT_TRUE(binary && *binary == "bin") << ErrText(binary);
    auto over = co_await ws->Read(ctx);
    EXPECT_FALSE(over.has_value()) << "a message above the limit was read";
    co_return true;
  });
  // The over-long message failed the connection, so nothing else was
  // exchanged; the handshake is what this first run checks.
  EXPECT_EQ(seen.host, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(seen.target, "/v1?x=1");
  // Only what the opening handshake needs: no subprotocol, no compression,
  // no agent or origin header.
  const std::set<std::string> want = {"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"};
  EXPECT_EQ(seen.headerNames, want);
}

// Accepts one connection, sends "hi", reads one message, then waits for the
// client's close frame (or never answers it when silent).
async::Task<void> serveEcho(Tcp::acceptor& acc, Seen& seen, bool silent) {
  auto [aec, sock] = co_await acc.async_accept(async::kUseTuple);
  if (aec) co_return;
  ServerStream ws(std::move(sock));
  auto [hec] = co_await ws.async_accept(async::kUseTuple);
  if (hec) co_return;
  ws.text(true);
  const std::string hi = "hi";
  (void)co_await ws.async_write(net::buffer(hi), async::kUseTuple);
  boost::beast::flat_buffer in;
  auto [ec, n] = co_await ws.async_read(in, async::kUseTuple);
  if (ec) co_return;
  seen.clientText = boost::beast::buffers_to_string(in.cdata());
  seen.clientTextWasText = ws.got_text();
  if (silent) {
    // Keep the socket open and never answer: the client must give up.
    net::steady_timer t(acc.get_executor(), 20s);
    co_await t.async_wait(async::kUseTuple);
    co_return;
  }
  in.clear();
  auto [cec, cn] = co_await ws.async_read(in, async::kUseTuple);
  seen.closedCleanly = cec == websocket::error::closed;
  seen.closeReason = ws.reason();
}

TEST(WebSocket, WriteAndCloseWithNormalStatus) {
  Seen seen;
  RunTask([&](net::io_context& io) -> async::Task<bool> {
    auto acc = listenLoopback(io);
    bool served = false;
    net::co_spawn(io, serveEcho(acc, seen, false), [&](std::exception_ptr) { served = true; });
    auto [ctx, cancel] = async::Context::Background(io.get_executor()).WithTimeout(20s);
    auto conn = co_await WebSocket::Dial(ctx, "ws://127.0.0.1:" + std::to_string(acc.local_endpoint().port()));
    if (!conn) {
      ADD_FAILURE() << "dial: " << conn.error().Text();
      co_return false;
    }
    auto hi = co_await (*conn)->Read(ctx);
    EXPECT_EQ(hi.value_or(""), "hi");
    EXPECT_TRUE(co_await (*conn)->Write(ctx, "{\"type\":\"bind\"}\n"));
    co_await (*conn)->Close(ctx);
    net::steady_timer t(io);
    for (int i = 0; i < 500 && !served; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(async::kUseTuple);
    }
    EXPECT_TRUE(served);
    co_return true;
  });
  EXPECT_EQ(seen.clientText, "{\"type\":\"bind\"}\n");
  EXPECT_TRUE(seen.clientTextWasText);
  EXPECT_TRUE(seen.closedCleanly);
  EXPECT_EQ(seen.closeReason.code, websocket::close_code::normal);
  EXPECT_EQ(seen.closeReason.reason, "");
}

// A server that never answers the close frame: the closing handshake gives
// up after its own 5 seconds, or sooner when the context given to Close
// ends (a failing flow's farewell), and not at all when it has ended.
TEST(WebSocket, CloseGivesUpOnSilentServer) {
  const struct {
    const char* name;
    std::chrono::milliseconds closeLimit;
    std::chrono::milliseconds atLeast, atMost;
  } cases[] = {
      {"a long context: 5 s of its own", 30000ms, 4000ms, 8000ms},
      {"a context that ends meanwhile", 500ms, 400ms, 1500ms},
      {"a context that has ended", 0ms, 0ms, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    std::chrono::steady_clock::duration took{};
    RunTask(
        [&](net::io_context& io) -> async::Task<bool> {
          auto acc = listenLoopback(io);
          net::co_spawn(io, serveEcho(acc, seen, true), net::detached);
          auto bg = async::Context::Background(io.get_executor());
          auto [ctx, cancel] = bg.WithTimeout(30s);
          auto conn = co_await WebSocket::Dial(ctx, "ws://127.0.0.1:" + std::to_string(acc.local_endpoint().port()));
          if (!conn) {
            ADD_FAILURE() << "dial: " << conn.error().Text();
            co_return false;
          }
          (void)co_await (*conn)->Read(ctx);
          (void)co_await (*conn)->Write(ctx, "x");
          auto [closing, stop] = bg.WithTimeout(c.closeLimit);
          auto start = std::chrono::steady_clock::now();
          co_await (*conn)->Close(closing);
          took = std::chrono::steady_clock::now() - start;
          co_return true;
        },
        std::chrono::seconds(25));
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
  }
}

TEST(WebSocket, ContextEndsRead) {
  RunTask([&](net::io_context& io) -> async::Task<bool> {
    auto acc = listenLoopback(io);
    Seen seen;
    net::co_spawn(io, serveEcho(acc, seen, true), net::detached);
    auto bg = async::Context::Background(io.get_executor());
    auto [ctx, cancel] = bg.WithTimeout(20s);
    auto conn = co_await WebSocket::Dial(ctx, "ws://127.0.0.1:" + std::to_string(acc.local_endpoint().port()));
    if (!conn) {
      ADD_FAILURE() << "dial: " << conn.error().Text();
      co_return false;
    }
    (void)co_await (*conn)->Read(ctx);  // "hi"
    auto [short_, c2] = bg.WithTimeout(100ms);
    auto r = co_await (*conn)->Read(short_);  // nothing more comes
    EXPECT_TRUE(!r && r.error() == ErrDeadlineExceeded()) << ErrText(r);
    co_await (*conn)->Close(ctx);  // a broken stream: only the socket is dropped
    co_return true;
  });
}

// Refused before any lookup or connection. A port outside 1..65535 is
// refused rather than taken modulo 65536 (99999 would dial 34463).
// A cancel can land at any moment of the opening handshake, also between
// two of its steps, when nothing is pending on the socket for a cancel to
// reach. The dial is stepped one handler at a time and cancelled after each
// step in turn: whatever the step, it ends with the cancel, at once.
TEST(WebSocket, CancelBetweenHandshakeStepsEndsTheDial) {
  for (int steps = 0; steps < 40; ++steps) {
    SCOPED_TRACE("cancelled after " + std::to_string(steps) + " handlers");
    net::io_context io;
    // Accepts and reads the upgrade request, never answers it.
    auto acc = listenLoopback(io);
    std::optional<Tcp::socket> held;
    acc.async_accept([&](boost::system::error_code ec, Tcp::socket s) {
      if (!ec) held.emplace(std::move(s));
    });
    auto [ctx, cancel] = async::Context::Background(io.get_executor()).WithCancel();
    std::optional<std::string> outcome;
    const std::string url = "ws://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/v1";
    net::co_spawn(io, WebSocket::Dial(ctx, url),
                  [&](std::exception_ptr, Result<std::shared_ptr<WebSocket>> r) { outcome = ErrText(r); });
    bool waiting = false;  // nothing left to run: the dial waits for the server
    for (int i = 0; i < steps && !outcome && !waiting; ++i) waiting = io.run_one_for(100ms) == 0;
    if (outcome) break;  // the dial has no later step to cancel
    cancel();
    io.run_for(2s);
    ASSERT_TRUE(outcome.has_value()) << "the dial did not end after the cancel";
    EXPECT_EQ(*outcome, "context canceled");
    if (waiting) break;  // later steps would only wait here too
  }
}

TEST(WebSocket, BadURLs) {
  const struct {
    const char* url;
    const char* err;
  } cases[] = {
      {"http://127.0.0.1:1/v1", "unsupported URL scheme \"http\""},
      {"127.0.0.1:4000/v1", "missing scheme in URL"},
      {"ws:///v1", "missing host in URL"},
      {"ws://127.0.0.1:4x/v1", "invalid port \"4x\" in URL \"ws://127.0.0.1:4x/v1\""},
      {"ws://127.0.0.1:99999/v1", "invalid port \"99999\" in URL \"ws://127.0.0.1:99999/v1\""},
      {"ws://127.0.0.1:65536/v1", "invalid port \"65536\" in URL \"ws://127.0.0.1:65536/v1\""},
      {"wss://[::1]:0/v1", "invalid port \"0\" in URL \"wss://[::1]:0/v1\""},
      {"ws://127.0.0.1:000/v1", "invalid port \"000\" in URL \"ws://127.0.0.1:000/v1\""},
      {"ws://127.0.0.1:18446744073709551617/v1",
       "invalid port \"18446744073709551617\" in URL \"ws://127.0.0.1:18446744073709551617/v1\""},
  };
  RunTask([&](net::io_context& io) -> async::Task<bool> {
    auto [ctx, cancel] = async::Context::Background(io.get_executor()).WithTimeout(20s);
    for (const auto& c : cases) {
      std::string url = c.url;
      auto r = co_await WebSocket::Dial(ctx, url);
      EXPECT_EQ(ErrText(r), c.err) << url;
    }
    co_return true;
  });
}

// The edges of the port range pass the check (leading zeros too): the dial
// goes on to the network, whatever it then finds there.
TEST(WebSocket, PortRangeEdgesAreDialled) {
  RunTask([&](net::io_context& io) -> async::Task<bool> {
    auto bg = async::Context::Background(io.get_executor());
    for (const char* url : {"ws://127.0.0.1:1/v1", "ws://127.0.0.1:65535/v1", "ws://127.0.0.1:00001/v1"}) {
      auto [ctx, cancel] = bg.WithTimeout(2s);
      std::string u = url;
      auto r = co_await WebSocket::Dial(ctx, u);
      EXPECT_FALSE(ErrText(r).starts_with("invalid port")) << url << ": " << ErrText(r);
    }
    co_return true;
  });
}

// ---- TLS ------------------------------------------------------------------

struct Cert {
  std::string certPem, keyPem;
};

// A self-signed certificate with one subjectAltName, e.g. "IP:127.0.0.1".
Cert makeCert(const std::string& san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zw test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, key, EVP_sha256());

  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
  };
  Cert c;
  c.certPem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  c.keyPem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// Accepts one TLS WebSocket connection, notes the server name the client
// asked for, and sends "hi".
async::Task<void> serveTLS(Tcp::acceptor& acc, ssl::context& tls, std::string& sni) {
  auto [aec, sock] = co_await acc.async_accept(async::kUseTuple);
  if (aec) co_return;
  ServerStream ws(std::move(sock), tls);
  auto [tec] = co_await ws.next_layer().async_tls_handshake(boost::beast::role_type::server, async::kUseTuple);
  if (tec) co_return;
  if (const char* n = SSL_get_servername(ws.next_layer().Tls()->native_handle(), TLSEXT_NAMETYPE_host_name)) sni = n;
  auto [hec] = co_await ws.async_accept(async::kUseTuple);
  if (hec) co_return;
  const std::string hi = "hi";
  (void)co_await ws.async_write(net::buffer(hi), async::kUseTuple);
  boost::beast::flat_buffer in;
  (void)co_await ws.async_read(in, async::kUseTuple);
}

TEST(WebSocketTLS, VerifiesChainAndHostName) {
  struct Case {
    const char* name;
    std::string san;
    std::string urlHost;
    bool trusted;  // the certificate is in the client's trust store
    bool wantOK;
    std::string wantSNI;
  };
  const Case cases[] = {
      {"trusted, address matches", "IP:127.0.0.1", "127.0.0.1", true, true, ""},
      {"trusted, name matches", "DNS:localhost", "localhost", true, true, "localhost"},
      {"trusted, other name", "DNS:example.test", "127.0.0.1", true, false, ""},
      {"not trusted", "IP:127.0.0.1", "127.0.0.1", false, false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Cert cert = makeCert(tc.san);
    std::string sni;
    RunTask([&](net::io_context& io) -> async::Task<bool> {
      ssl::context server(ssl::context::tls_server);
      server.use_certificate_chain(net::buffer(cert.certPem));
      server.use_private_key(net::buffer(cert.keyPem), ssl::context::pem);
      auto acc = listenLoopback(io);
      net::co_spawn(io, serveTLS(acc, server, sni), net::detached);

      std::shared_ptr<ssl::context> trust;  // null: the system store
      if (tc.trusted) {
        trust = std::make_shared<ssl::context>(ssl::context::tls_client);
        trust->add_certificate_authority(net::buffer(cert.certPem));
      }
      auto [ctx, cancel] = async::Context::Background(io.get_executor()).WithTimeout(20s);
      auto url = "wss://" + tc.urlHost + ":" + std::to_string(acc.local_endpoint().port()) + "/v1";
      auto conn = co_await WebSocket::Dial(ctx, url, trust);
      EXPECT_EQ(conn.has_value(), tc.wantOK) << ErrText(conn);
      if (conn) {
        auto hi = co_await (*conn)->Read(ctx);
        EXPECT_EQ(hi.value_or(""), "hi");
        co_await (*conn)->Close(ctx);
      } else {
        EXPECT_TRUE(conn.error().Text().starts_with("tls handshake: ")) << conn.error().Text();
      }
      co_return true;
    });
    if (tc.wantOK) {
      EXPECT_EQ(sni, tc.wantSNI);
    }
  }
}

}  // namespace
}  // namespace rendezvous
