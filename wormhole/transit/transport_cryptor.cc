#include "wormhole/transit/transport_cryptor.h"

#include <algorithm>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "internal/async/duration.h"
#include "internal/crypto/hkdf.h"
#include "internal/crypto/secretbox.h"
#include "internal/errors/system_error.h"

namespace wormhole::transit {
namespace {

constexpr std::size_t kLengthBytes = 4;
constexpr std::size_t kPrefixBytes = kLengthBytes + crypto::kNonceBytes;  // 28

// The largest body (nonce and box) a peer may declare. Our own records
// carry at most 16,368 plaintext bytes; the bound leaves ample room for a
// peer that writes larger ones while keeping a forged length from making us
// buffer gigabytes.
constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;

// The read buffer holds any acceptable record whole, so a record is always
// opened in place. Each read asks for at most kReadChunk bytes: with
// full-size records that is about sixteen records per system call, while
// the bytes are still in cache when they are opened.
constexpr std::size_t kReadBufferBytes = kPrefixBytes + kMaxBodyBytes;
constexpr std::size_t kReadChunk = std::size_t{256} << 10;

// A body this long no longer fits the 32-bit length prefix.
constexpr std::uint64_t kBodyLimit = 0xFFFFFFFFull;

void putBE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t getBE32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// The nonce of record number n: 16 zero bytes, then n big-endian.
crypto::Nonce recordNonce(std::uint64_t n) {
  crypto::Nonce nonce{};
  for (int i = 0; i < 8; ++i) nonce[23 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

crypto::Key deriveKey(std::span<const std::uint8_t, 32> transitKey, std::string_view purpose) {
  return crypto::Hkdf32(transitKey, purpose);
}

// The stall bound of a connection: a timer that closes the connection
// once the reads and writes waiting on it have seen no progress for the
// limit. Progress only stamps the time; the timer, armed while something
// waits, looks at the stamp when it fires and sleeps again until the
// stamp's deadline if it has moved.
class StallWatch : public std::enable_shared_from_this<StallWatch> {
 public:
  using Clock = std::chrono::steady_clock;

  StallWatch(boost::asio::ip::tcp::socket& conn, std::chrono::nanoseconds limit)
      : conn_(conn),
        timer_(conn.get_executor()),
        // Deadlines are the clock's time plus the limit, which must not
        // overflow: a limit beyond a hundred years (the command line takes
        // up to 292) is held to a hundred, which no run outlasts either.
        limit_(std::min<std::chrono::nanoseconds>(limit, std::chrono::hours(24 * 365 * 100))),
        err_("transfer stalled: no data for " + async::FormatDuration(limit), ErrorKind::network) {}

  // A read or write starts waiting on the connection; End() when it is
  // back, Progress() whenever bytes moved.
  void Begin() {
    if (waits_++ == 0) last_ = Clock::now();
    if (!armed_) arm(last_ + limit_);
  }
  void End() { --waits_; }
  void Progress() { last_ = Clock::now(); }

  [[nodiscard]] bool Fired() const { return fired_; }
  [[nodiscard]] const Error& Err() const { return err_; }

 private:
  void arm(Clock::time_point at) {
    armed_ = true;
    timer_.expires_at(at);
    // The watch goes with the cryptor, the timer with it: a wake-up that
    // comes after that finds nothing to look at.
    timer_.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
      if (auto self = w.lock(); self && !ec) self->check();
    });
  }

  void check() {
    armed_ = false;
    if (waits_ == 0) return;  // armed again by the next wait
    const auto due = last_ + limit_;
    if (Clock::now() < due) {
      arm(due);
      return;
    }
    fired_ = true;
    boost::system::error_code ec;
    conn_.close(ec);  // the waiting read or write ends with an error
  }

  boost::asio::ip::tcp::socket& conn_;
  boost::asio::steady_timer timer_;
  std::chrono::nanoseconds limit_;
  Error err_;
  int waits_ = 0;
  Clock::time_point last_;  // the last progress, or the start of the waits
  bool armed_ = false;
  bool fired_ = false;
};

// Counts one wait on the connection for the stall bound, if there is one.
class StallWait {
 public:
  explicit StallWait(StallWatch* w) : w_(w) {
    if (w_) w_->Begin();
  }
  ~StallWait() {
    if (w_) w_->End();
  }
  StallWait(const StallWait&) = delete;
  StallWait& operator=(const StallWait&) = delete;
  void Moved(std::size_t n) {
    if (w_ && n > 0) w_->Progress();
  }

 private:
  StallWatch* w_;
};

}  // namespace

struct transportCryptor::Impl {
  Impl(boost::asio::ip::tcp::socket c, std::span<const std::uint8_t, 32> transitKey, std::string_view readPurpose,
       std::string_view writePurpose)
      : conn(std::move(c)),
        readKey(deriveKey(transitKey, readPurpose)),
        writeKey(deriveKey(transitKey, writePurpose)),
        readBuf(new std::uint8_t[kReadBufferBytes]) {}

  // Makes at least `need` unread bytes available in readBuf. `inRecord`
  // tells whether part of the current record has already been taken, which
  // decides between a clean and an unexpected end of stream.
  async::Task<Status> Fill(std::size_t need, bool inRecord) {
    if (readEnd - readPos >= need) co_return Status{};
    // Before reading more, move the few unread bytes (part of one record at
    // most) to the front, so that reads keep landing in the same memory,
    // which stays in cache.
    if (readPos > 0) {
      std::memmove(readBuf.get(), readBuf.get() + readPos, readEnd - readPos);
      readEnd -= readPos;
      readPos = 0;
    }
    while (readEnd - readPos < need) {
      std::size_t room = std::min(kReadBufferBytes - readEnd, kReadChunk);
      StallWait waiting(stall.get());
      auto [ec, n] =
          co_await conn.async_read_some(boost::asio::buffer(readBuf.get() + readEnd, room), async::kUseTuple);
      waiting.Moved(n);
      readEnd += n;
      if (ec && readEnd - readPos < need) {
        if (stall && stall->Fired()) co_return Fail(stall->Err());
        if (ec == boost::asio::error::eof) {
          co_return Fail(!inRecord && readEnd == readPos ? ErrEOF() : ErrUnexpectedEOF());
        }
        co_return Fail(SystemError("read", ec));
      }
    }
    co_return Status{};
  }

  async::Task<Result<std::span<const std::uint8_t>>> ReadRecordInto(std::span<std::uint8_t> room) {
    if (err) co_return Fail(*err);
    auto r = co_await ReadOne(room);
    if (!r) err = r.error();
    co_return r;
  }

  async::Task<Result<std::span<const std::uint8_t>>> ReadOne(std::span<std::uint8_t> room) {
    if (auto s = co_await Fill(kPrefixBytes, false); !s) co_return Fail(s.error());
    const std::uint8_t* prefix = readBuf.get() + readPos;
    const std::uint32_t length = getBE32(prefix);
    crypto::Nonce nonce;
    std::memcpy(nonce.data(), prefix + kLengthBytes, nonce.size());
    readPos += kPrefixBytes;
    // The nonce is a 192-bit big-endian number. The counter is 64 bits
    // wide, which covers every number a writer can produce; a nonce with
    // any of its upper 128 bits set can therefore never be the next one.
    if (nonce != recordNonce(nextReadNonce)) co_return Fail("received out-of-order record");
    if (length < crypto::kNonceBytes || length > kMaxBodyBytes) {
      co_return Fail("invalid transit record length " + std::to_string(length));
    }
    const std::size_t boxLen = length - crypto::kNonceBytes;
    ++nextReadNonce;

    if (auto s = co_await Fill(boxLen, true); !s) co_return Fail(s.error());
    std::uint8_t* box = readBuf.get() + readPos;
    readPos += boxLen;
    if (boxLen < crypto::kMacBytes) co_return Fail(errDecryptFailed());
    const std::size_t plainLen = boxLen - crypto::kMacBytes;
    // Opening in place is allowed: libsodium moves the ciphertext first
    // when the two overlap.
    std::uint8_t* plain = plainLen <= room.size() ? room.data() : box;
    if (!crypto::OpenInto({plain, plainLen}, {box, boxLen}, nonce, readKey)) co_return Fail(errDecryptFailed());
    co_return std::span<const std::uint8_t>(plain, plainLen);
  }

  void SealRecord(std::span<const std::uint8_t> msg) {
    if (writeErr) return;  // the stream is dead: nothing more is queued
    if (nextWriteNonce == UINT64_MAX) InternalFault("Nonce exhaustion");
    const crypto::Nonce nonce = recordNonce(nextWriteNonce);
    ++nextWriteNonce;
    const std::uint64_t bodyLen = std::uint64_t{crypto::kNonceBytes} + crypto::kMacBytes + msg.size();
    if (bodyLen >= kBodyLimit) InternalFault("writeRecord too large: " + std::to_string(bodyLen));

    const std::size_t at = writeBuf.size();
    writeBuf.resize(at + kLengthBytes + bodyLen);
    std::uint8_t* rec = writeBuf.data() + at;
    putBE32(rec, static_cast<std::uint32_t>(bodyLen));
    std::memcpy(rec + kLengthBytes, nonce.data(), nonce.size());
    crypto::SealInto({rec + kPrefixBytes, bodyLen - crypto::kNonceBytes}, msg, nonce, writeKey);
  }

  async::Task<Status> Flush() {
    if (writeErr) co_return Fail(*writeErr);
    if (writeBuf.empty()) co_return Status{};
    // Piece by piece, as the connection takes the bytes: each piece taken
    // is progress for the stall bound.
    boost::system::error_code ec;
    for (std::size_t at = 0; at < writeBuf.size() && !ec;) {
      StallWait waiting(stall.get());
      auto [wec, n] = co_await conn.async_write_some(boost::asio::buffer(writeBuf.data() + at, writeBuf.size() - at),
                                                     async::kUseTuple);
      waiting.Moved(n);
      at += n;
      ec = wec;
    }
    // Whatever happened, the queued records are done with. A failed write
    // may have sent part of a record, after which the peer can read no
    // further one: the failure is final.
    writeBuf.clear();
    if (ec) {
      writeErr = stall && stall->Fired() ? stall->Err() : SystemError("write", ec);
      co_return Fail(*writeErr);
    }
    co_return Status{};
  }

  boost::asio::ip::tcp::socket conn;
  std::uint64_t nextReadNonce = 0;
  std::uint64_t nextWriteNonce = 0;
  std::optional<Error> err;       // the first read failure
  std::optional<Error> writeErr;  // the first write failure
  crypto::Key readKey;
  crypto::Key writeKey;

  // Bytes read from conn; readBuf[readPos, readEnd) are not yet used.
  std::unique_ptr<std::uint8_t[]> readBuf;
  std::size_t readPos = 0;
  std::size_t readEnd = 0;
  // Sealed records not yet written; the storage is reused.
  std::vector<std::uint8_t> writeBuf;
  // The stall bound, when one is set.
  std::shared_ptr<StallWatch> stall;
};

transportCryptor::transportCryptor(boost::asio::ip::tcp::socket conn, std::span<const std::uint8_t, 32> transitKey,
                                   std::string_view readPurpose, std::string_view writePurpose)
    : impl_(std::make_unique<Impl>(std::move(conn), transitKey, readPurpose, writePurpose)) {}

transportCryptor::~transportCryptor() = default;

async::Task<Result<std::vector<std::uint8_t>>> transportCryptor::readRecord() {
  std::span<std::uint8_t> none;
  auto plain = co_await impl_->ReadRecordInto(none);
  if (!plain) co_return Fail(plain.error());
  co_return std::vector<std::uint8_t>(plain->begin(), plain->end());
}

async::Task<Result<std::span<const std::uint8_t>>> transportCryptor::ReadRecordInto(std::span<std::uint8_t> room) {
  return impl_->ReadRecordInto(room);
}

async::Task<Status> transportCryptor::writeRecord(std::span<const std::uint8_t> msg) {
  impl_->SealRecord(msg);
  return impl_->Flush();
}

void transportCryptor::SealRecord(std::span<const std::uint8_t> msg) { impl_->SealRecord(msg); }

async::Task<Status> transportCryptor::Flush() { return impl_->Flush(); }

void transportCryptor::SetStallLimit(std::chrono::nanoseconds limit) {
  impl_->stall = limit > std::chrono::nanoseconds::zero() ? std::make_shared<StallWatch>(impl_->conn, limit) : nullptr;
}

bool transportCryptor::Stalled() const { return impl_->stall && impl_->stall->Fired(); }

Status transportCryptor::StillOpen() {
  if (impl_->err) return Fail(*impl_->err);
  auto& conn = impl_->conn;
  // A peek that must not wait: the socket is made non-blocking for it alone
  // (no read is pending on it meanwhile).
  boost::system::error_code ec;
  conn.non_blocking(true, ec);
  if (ec) return Fail(SystemError("read", ec));
  std::uint8_t byte = 0;
  const std::size_t n = conn.receive(boost::asio::buffer(&byte, 1), boost::asio::socket_base::message_peek, ec);
  boost::system::error_code ignored;
  conn.non_blocking(false, ignored);
  if (ec == boost::asio::error::would_block) return Status{};
  if (ec == boost::asio::error::eof || (!ec && n == 0)) return Fail(ErrUnexpectedEOF());
  if (ec) return Fail(SystemError("read", ec));
  return Status{};
}

Status transportCryptor::Close() {
  boost::system::error_code ec;
  impl_->conn.close(ec);
  if (ec) return Fail(SystemError("close", ec));
  return Status{};
}

}  // namespace wormhole::transit
