// ByteStream: one TCP connection, plain or secured by TLS, as one stream
// type. The WebSocket code is a large template over the stream below it;
// over ByteStream it is compiled once for both kinds of connection, and the
// socket and TLS operations behind it are compiled once, in byte_stream.cc.
//
// Reads and writes take the first few non-empty buffers of a sequence: a
// "some" operation may always transfer less than it was offered, and a TLS
// stream writes one buffer at a time anyway.
#ifndef ZW_RENDEZVOUS_BYTE_STREAM_H_
#define ZW_RENDEZVOUS_BYTE_STREAM_H_

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <utility>
#include <variant>

namespace boost::asio::ssl {
class context;  // NOLINT(readability-identifier-naming): Asio's name
template <typename Stream>
class stream;  // NOLINT(readability-identifier-naming): Asio's name
}  // namespace boost::asio::ssl

namespace rendezvous {

class ByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Socket = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<Socket>;
  using Done = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  using Transferred = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  // The buffers one read or write offers to the connection.
  template <class Buffer>
  struct BufferList {
    std::array<Buffer, 8> items{};
    std::size_t count = 0;
    const Buffer* begin() const { return items.data(); }  // NOLINT(readability-identifier-naming): a buffer sequence
    const Buffer* end() const { return items.data() + count; }  // NOLINT(readability-identifier-naming)
  };

  // A plain connection: s, or a new socket on ex.
  explicit ByteStream(const executor_type& ex);
  explicit ByteStream(Socket s);
  // A connection secured with tls; the TLS handshake is the user's
  // (tlsHandshake). tls must outlive the stream.
  ByteStream(const executor_type& ex, boost::asio::ssl::context& tls);
  ByteStream(Socket s, boost::asio::ssl::context& tls);
  ByteStream(ByteStream&&) noexcept;
  ByteStream& operator=(ByteStream&&) noexcept;
  ~ByteStream();

  executor_type get_executor() noexcept;
  // The TCP socket below, for connecting, options, cancelling and closing.
  Socket& TcpSocket();
  // The TLS layer; null for a plain connection.
  TlsStream* Tls();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          readSome(firstBuffers<boost::asio::mutable_buffer>(b), Transferred(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          writeSome(firstBuffers<boost::asio::const_buffer>(b), Transferred(std::move(handler)));
        },
        token, buffers);
  }

  // The TLS handshake in the given role (a plain connection completes at
  // once, without error).
  template <class Token>
  auto async_tls_handshake(boost::beast::role_type role, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, boost::beast::role_type r) { tlsHandshake(r, Done(std::move(handler))); }, token, role);
  }

  // The WebSocket layer's end of a connection: TLS's close notification,
  // then the socket's shutdown.
  friend void teardown(boost::beast::role_type role, ByteStream& s, boost::system::error_code& ec) {
    s.teardownNow(role, ec);
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, ByteStream& s, Handler&& handler) {
    s.teardownAsync(role, Done(std::forward<Handler>(handler)));
  }
  // The WebSocket layer's way of dropping a connection at a timeout.
  friend void beast_close_socket(ByteStream& s) { s.closeSocket(); }

 private:
  template <class Buffer, class Sequence>
  static BufferList<Buffer> firstBuffers(const Sequence& seq) {
    BufferList<Buffer> out;
    for (auto it = boost::asio::buffer_sequence_begin(seq); it != boost::asio::buffer_sequence_end(seq); ++it) {
      Buffer b(*it);
      if (b.size() == 0) continue;
      out.items[out.count++] = b;
      if (out.count == out.items.size()) break;
    }
    return out;
  }

  void readSome(const BufferList<boost::asio::mutable_buffer>& buffers, Transferred handler);
  void writeSome(const BufferList<boost::asio::const_buffer>& buffers, Transferred handler);
  void tlsHandshake(boost::beast::role_type role, Done handler);
  void teardownNow(boost::beast::role_type role, boost::system::error_code& ec);
  void teardownAsync(boost::beast::role_type role, Done handler);
  void closeSocket();

  // Held by pointer: the TLS stream's type is complete only in
  // byte_stream.cc.
  std::unique_ptr<std::variant<Socket, TlsStream>> s_;
};

}  // namespace rendezvous

#endif  // ZW_RENDEZVOUS_BYTE_STREAM_H_
