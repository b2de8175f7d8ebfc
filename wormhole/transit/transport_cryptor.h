// transportCryptor: the record layer of a transit connection. Each record
// is a 4-byte big-endian length, a 24-byte nonce carrying the record
// number, and a secretbox of the plaintext (docs/transit.md).
//
// One reader and one writer may run at the same time; never two of either.
#ifndef ZW_WORMHOLE_TRANSIT_TRANSPORT_CRYPTOR_H_
#define ZW_WORMHOLE_TRANSIT_TRANSPORT_CRYPTOR_H_

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/async/task.h"
#include "internal/errors/error.h"

namespace wormhole::transit {

inline constexpr std::string_view kSenderRecordKeyLabel = "transit_record_sender_key";
inline constexpr std::string_view kReceiverRecordKeyLabel = "transit_record_receiver_key";

class transportCryptor {
 public:
  // Derives readKey and writeKey from the transit key, which is only read
  // here. The record keys are the cryptor's own and are wiped with it.
  transportCryptor(boost::asio::ip::tcp::socket conn, std::span<const std::uint8_t, 32> transitKey,
                   std::string_view readPurpose, std::string_view writePurpose);
  ~transportCryptor();
  transportCryptor(const transportCryptor&) = delete;
  transportCryptor& operator=(const transportCryptor&) = delete;

  // The plaintext of the next record. ErrEOF() when the connection ended
  // cleanly between records, ErrUnexpectedEOF() inside one, "received
  // out-of-order record", errDecryptFailed(). The first failure is
  // remembered and returned by every later call.
  async::Task<Result<std::vector<std::uint8_t>>> readRecord();
  // The same, without a copy: the plaintext is opened straight into `room`
  // when it fits there, and otherwise in place inside the cryptor's own
  // buffer, where it stays valid until the next read. The returned span
  // tells which: it starts at room.data() in the first case.
  async::Task<Result<std::span<const std::uint8_t>>> ReadRecordInto(std::span<std::uint8_t> room);

  // Seals msg as the next record and writes it in one call.
  async::Task<Status> writeRecord(std::span<const std::uint8_t> msg);
  // Seals msg as the next record but only queues it; Flush() writes every
  // queued record at once. Many records in one write spare a system call
  // each; the bytes on the wire are the same.
  //
  // The first write failure ("write: %s") is final: every later
  // writeRecord and Flush returns that same error and writes nothing, and
  // SealRecord queues nothing.
  void SealRecord(std::span<const std::uint8_t> msg);
  async::Task<Status> Flush();
  // Closes the connection (pending reads and writes then fail).
  [[nodiscard]] Status Close();
  // Without waiting or reading anything: whether the connection is still
  // open for a side that expects no more records but has one more to
  // write. An error when it has ended: the first read failure already seen,
  // ErrUnexpectedEOF() when the peer has closed its end, "read: %s" when
  // the connection failed (reset by the peer, closed here). Bytes waiting
  // to be read leave it open.
  [[nodiscard]] Status StillOpen();

  // Bounds every wait of a read or a write on the connection: when one
  // makes no progress (no byte arrives, or no byte is taken by the
  // connection) for `limit`, the connection is closed and that read or
  // write fails with "transfer stalled: no data for D" (kind network; D as
  // async::FormatDuration writes it), as every later one does. Time spent
  // between reads and writes does not count. Zero, the default: no bound.
  // Called again between reads and writes, it replaces the bound (zero
  // lifts it).
  void SetStallLimit(std::chrono::nanoseconds limit);
  // The connection was closed by that bound.
  [[nodiscard]] bool Stalled() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wormhole::transit

#endif  // ZW_WORMHOLE_TRANSIT_TRANSPORT_CRYPTOR_H_
