/*
 * Forwards stream operations to whichever of two connections the variant holds, a bare socket or a
 * TLS stream around one. The constructor makes the choice, and std::visit or Tls finds it again
 * when an operation starts. Handlers arrive type-erased from the header's templates, so the Asio
 * and Beast code behind them is instantiated here. On a secured stream, tlsHandshake has to finish
 * before data is read or written.
 */
#include "rendezvous/byte_stream.h"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace rendezvous {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::beast::role_type;

ByteStream::ByteStream(const executor_type& ex) : ByteStream(Socket(ex)) {}
ByteStream::ByteStream(Socket s) : s_(std::make_unique<std::variant<Socket, TlsStream>>(std::move(s))) {}
ByteStream::ByteStream(const executor_type& ex, ssl::context& tls) : ByteStream(Socket(ex), tls) {}
ByteStream::ByteStream(Socket s, ssl::context& tls)
    : s_(std::make_unique<std::variant<Socket, TlsStream>>(std::in_place_type<TlsStream>, std::move(s), tls)) {}
// Moving hands over the pointer, so the socket or TLS stream keeps its address; the moved-from
// object holds null and must not be used until it is assigned to.
ByteStream::ByteStream(ByteStream&&) noexcept = default;
ByteStream& ByteStream::operator=(ByteStream&&) noexcept = default;
ByteStream::~ByteStream() = default;

ByteStream::executor_type ByteStream::get_executor() noexcept { return TcpSocket().get_executor(); }

ByteStream::Socket& ByteStream::TcpSocket() {
  if (auto* t = Tls()) return t->next_layer();
  return std::get<Socket>(*s_);
}

ByteStream::TlsStream* ByteStream::Tls() { return std::get_if<TlsStream>(s_.get()); }

void ByteStream::readSome(const BufferList<net::mutable_buffer>& buffers, Transferred handler) {
  std::visit([&](auto& s) { s.async_read_some(buffers, std::move(handler)); }, *s_);
}

void ByteStream::writeSome(const BufferList<net::const_buffer>& buffers, Transferred handler) {
  std::visit([&](auto& s) { s.async_write_some(buffers, std::move(handler)); }, *s_);
}

void ByteStream::tlsHandshake(role_type role, Done handler) {
  auto* t = Tls();
  if (!t) {
    // Posted, so the handler does not run inside the call that started it; append supplies the
    // success code it expects.
    net::post(TcpSocket().get_executor(), net::append(std::move(handler), boost::system::error_code{}));
    return;
  }
  t->async_handshake(role == role_type::client ? ssl::stream_base::client : ssl::stream_base::server,
                     std::move(handler));
}

void ByteStream::teardownNow(role_type role, boost::system::error_code& ec) {
  std::visit(
      [&](auto& s) {
        using boost::beast::websocket::teardown;
        teardown(role, s, ec);
      },
      *s_);
}

void ByteStream::teardownAsync(role_type role, Done handler) {
  std::visit(
      [&](auto& s) {
        // The teardown posts its completion; an erased handler's own
        // executor cannot take that request, so the socket's runs it.
        using boost::beast::websocket::async_teardown;
        async_teardown(role, s, net::bind_executor(TcpSocket().get_executor(), std::move(handler)));
      },
      *s_);
}

void ByteStream::closeSocket() {
  boost::system::error_code ignored;
  // The error_code overload keeps close from throwing; operations still pending on the socket
  // complete with operation_aborted.
  TcpSocket().close(ignored);
}

}  // namespace rendezvous
