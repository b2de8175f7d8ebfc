// The transit record reader (transportCryptor) over a real byte stream, and
// what the file sender decodes behind the authentication: the receiver's
// final acknowledgement.
//
// The input is a script of chunks. Its first byte picks how each read asks
// for its record (readRecord, or ReadRecordInto with no, little or ample
// room). Each chunk is a control byte c, a 16-bit little-endian length n,
// then up to n bytes:
//   c % 4 == 0   the bytes are a plaintext, sealed with the fixed key under
//                the number the reader expects next
//   c % 4 == 1   the same, under the expected number + (c >> 2) - 32
//   c % 4 == 2   the bytes go on the wire as they are
//   c % 4 == 3   a record prefix: the bytes' first 4 as the length, and the
//                nonce of the expected number; the number then advances
// The bytes go through a socket pair to a reading cryptor.
//
// Checks: the records sealed in order before the first other chunk come
// back exactly, in order; a stream of only such records then ends with
// ErrEOF; no more records open than were sealed; the first failure is
// returned again, as the same error, by the next read.
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz/check.h"
#include "internal/crypto/hkdf.h"
#include "internal/crypto/secretbox.h"
#include "wormhole/final_ack.h"
#include "wormhole/transit/transport_cryptor.h"

namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

const std::array<std::uint8_t, 32>& transitKey() {
  static const std::array<std::uint8_t, 32> kKey = [] {
    std::array<std::uint8_t, 32> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(0xA0 + i);
    return a;
  }();
  return kKey;
}

// The reader is the file sender: it reads what the receiver seals.
const crypto::Key& sealKey() {
  static const crypto::Key kKey(crypto::Hkdf32(transitKey(), wormhole::transit::kReceiverRecordKeyLabel));
  return kKey;
}

void putBE32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

crypto::Nonce nonceOf(std::uint64_t n) {
  crypto::Nonce nonce{};
  for (int i = 0; i < 8; ++i) nonce[23 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

void appendRecord(Bytes& wire, std::span<const std::uint8_t> plain, std::uint64_t number) {
  const auto nonce = nonceOf(number);
  putBE32(wire, static_cast<std::uint32_t>(crypto::kNonceBytes + crypto::kMacBytes + plain.size()));
  wire.insert(wire.end(), nonce.begin(), nonce.end());
  const std::size_t at = wire.size();
  wire.resize(at + crypto::kMacBytes + plain.size());
  crypto::SealInto({wire.data() + at, crypto::kMacBytes + plain.size()}, plain, nonce, sealKey());
}

struct Script {
  std::uint8_t readModes = 0;
  Bytes wire;
  std::vector<Bytes> inOrder;  // sealed in order before any other chunk
  bool onlyRecords = true;     // nothing but such records on the wire
  std::size_t sealed = 0;      // records sealed under any number
};

Script build(const std::uint8_t* data, std::size_t size) {
  Script s;
  if (size == 0) return s;
  s.readModes = data[0];
  std::size_t at = 1;
  std::uint64_t next = 0;
  while (at + 3 <= size) {
    const std::uint8_t c = data[at];
    std::size_t n = data[at + 1] | (std::size_t{data[at + 2]} << 8);
    at += 3;
    n = std::min(n, size - at);
    std::span<const std::uint8_t> body(data + at, n);
    at += n;
    switch (c % 4) {
      case 0:
      case 1: {
        const std::uint64_t number = c % 4 == 0 ? next : next + (c >> 2) - 32;
        appendRecord(s.wire, body, number);
        ++s.sealed;
        if (number == next && s.onlyRecords) {
          s.inOrder.emplace_back(body.begin(), body.end());
        } else {
          s.onlyRecords = false;
        }
        ++next;
        break;
      }
      case 2:
        s.wire.insert(s.wire.end(), body.begin(), body.end());
        if (n > 0) s.onlyRecords = false;
        break;
      default: {
        std::uint8_t len[4] = {};
        std::memcpy(len, body.data(), std::min<std::size_t>(4, n));
        s.wire.insert(s.wire.end(), len, len + 4);
        const auto nonce = nonceOf(next++);
        s.wire.insert(s.wire.end(), nonce.begin(), nonce.end());
        s.onlyRecords = false;
      }
    }
  }
  return s;
}

asio::awaitable<void> writeAll(asio::local::stream_protocol::socket& w, const Bytes& wire) {
  auto [ec, n] = co_await asio::async_write(w, asio::buffer(wire), asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
  boost::system::error_code ignored;
  w.shutdown(asio::socket_base::shutdown_send, ignored);
  w.close(ignored);
}

asio::awaitable<void> readAll(wormhole::transit::transportCryptor& r, const Script& s) {
  std::size_t opened = 0;
  std::array<std::uint8_t, 20000> roomBuf;
  for (int i = 0;; ++i) {
    Result<Bytes> got = Fail("unset");
    switch ((s.readModes >> (2 * (i % 4))) & 3) {
      case 0:
        got = co_await r.readRecord();
        break;
      default: {
        const std::size_t roomSizes[] = {0, 0, 7, roomBuf.size()};
        std::span<std::uint8_t> room(roomBuf.data(), roomSizes[(s.readModes >> (2 * (i % 4))) & 3]);
        auto span = co_await r.ReadRecordInto(room);
        if (span) {
          got = Bytes(span->begin(), span->end());
        } else {
          got = Fail(span.error());
        }
      }
    }
    if (!got) {
      // The first failure is final, and the very same error.
      auto again = co_await r.readRecord();
      CHECK(!again && again.error() == got.error());
      if (s.onlyRecords) CHECK(got.error() == ErrEOF());
      CHECK(opened >= s.inOrder.size());
      break;
    }
    if (opened < s.inOrder.size()) CHECK(*got == s.inOrder[opened]);
    ++opened;
    CHECK(opened <= s.sealed);
    // What the sender decodes from the record that follows its file.
    (void)wormhole::CheckFinalAck(*got, "00");
  }
  (void)r.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Script s = build(data, size);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  asio::io_context io;
  asio::ip::tcp::socket readSide(io);
  readSide.assign(asio::ip::tcp::v4(), fds[0]);
  asio::local::stream_protocol::socket writeSide(io, asio::local::stream_protocol(), fds[1]);

  wormhole::transit::transportCryptor reader(std::move(readSide), transitKey(),
                                             wormhole::transit::kReceiverRecordKeyLabel,
                                             wormhole::transit::kSenderRecordKeyLabel);
  bool done = false;
  asio::co_spawn(io, writeAll(writeSide, s.wire), asio::detached);
  asio::co_spawn(io, readAll(reader, s), [&done](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  io.run();
  CHECK(done);
  return 0;
}
