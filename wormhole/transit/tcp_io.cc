/*
 * Coroutines for dialling, whole-buffer reads and writes, and the relay exchange, which is built
 * from the read and write here. Each network wait is tied to the caller's context, which is
 * checked before the wait and again after it. Once the context has ended, its error takes
 * precedence over the socket's result.
 */
#include "wormhole/transit/tcp_io.h"

#include <sodium.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "internal/errors/system_error.h"
#include "wormhole/transit/host_port.h"

namespace wormhole::transit {
namespace {
namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
}  // namespace

void CloseQuietly(Tcp::socket& s) {
  boost::system::error_code ec;
  s.close(ec);
}

void NoDelay(Tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(Tcp::no_delay(true), ec);
}

async::Task<Status> ReadExact(const async::Context& ctx, Tcp::socket& s, std::span<char> out) {
  async::CancelGuard g(ctx);
  if (g.Ended()) co_return Fail(*ctx.Err());
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(out.data(), out.size()), g.Bind());
  // Checked before ec, since a cancelled read also sets ec; even a read that completed is reported
  // as cancelled.
  if (g.Ended()) co_return Fail(*ctx.Err());
  if (ec == asio::error::eof) co_return Fail(n == 0 ? ErrEOF() : ErrUnexpectedEOF());
  if (ec) co_return Fail(SystemError("read", ec));
  co_return Status{};
}

async::Task<Status> WriteAll(const async::Context& ctx, Tcp::socket& s, std::string_view data) {
  async::CancelGuard g(ctx);
  if (g.Ended()) co_return Fail(*ctx.Err());
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data.data(), data.size()), g.Bind());
  if (g.Ended()) co_return Fail(*ctx.Err());
  if (ec) co_return Fail(SystemError("write", ec));
  co_return Status{};
}

async::Task<Result<Tcp::socket>> DialTCP(const async::Context& ctx, PeerAddress a) {
  auto ex = ctx.GetExecutor();
  const std::string prefix = "dial tcp " + a.text;
  if (ctx.Done()) co_return Fail(*ctx.Err());
  // Must precede the cast, which would turn 65537 into port 1.
  if (!IsPortNumber(a.port)) co_return Fail(prefix + ": invalid port");
  const auto port = static_cast<std::uint16_t>(a.port);

  std::vector<Tcp::endpoint> endpoints;
  boost::system::error_code aec;
  auto addr = asio::ip::make_address(a.host, aec);
  // A literal address skips name resolution; text that doesn't parse is taken as a host name.
  if (!aec) {
    endpoints.emplace_back(addr, port);
  } else {
    Tcp::resolver resolver(ex);
    // Declared after resolver, so it is destroyed first, while the resolver its callback refers to
    // still exists.
    auto reg = ctx.OnDone([&resolver] { resolver.cancel(); });
    const std::string service = std::to_string(port);
    auto [ec, results] = co_await resolver.async_resolve(a.host, service, async::kUseTuple);
    if (ctx.Done()) co_return Fail(*ctx.Err());
    if (ec) co_return Fail(SystemError(prefix, ec));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  Tcp::socket s(ex);
  async::CancelGuard g(ctx);
  if (g.Ended()) co_return Fail(*ctx.Err());
  // Tries the endpoints in order under the one guard; if all fail, ec is from the last attempt.
  // Returning early destroys s, which closes it.
  auto [ec, ep] = co_await asio::async_connect(s, endpoints, g.Bind());
  if (g.Ended()) co_return Fail(*ctx.Err());
  if (ec) co_return Fail(SystemError(prefix, ec));
  NoDelay(s);
  co_return std::move(s);
}

async::Task<Status> RequestRelay(const async::Context& ctx, Tcp::socket& s, const crypto::Key& key) {
  const std::string request = relayHandshakeHeader(key.Bytes());
  if (auto w = co_await WriteAll(ctx, s, request); !w) co_return w;
  std::array<char, 3> answer{};
  // Reads exactly three bytes, so anything sent after the answer stays in the socket for the next
  // reader.
  if (auto r = co_await ReadExact(ctx, s, answer); !r) co_return r;
  if (std::string_view(answer.data(), answer.size()) != kRelayOk) {
    co_return Fail("got non ok status from relay server");
  }
  co_return Status{};
}

bool SameSecret(std::string_view got, std::string_view want) {
  // Sizes are compared first because sodium_memcmp reads want.size() bytes from both buffers.
  return got.size() == want.size() && sodium_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace wormhole::transit
