// Bytes handed to the disk worker while the caller goes on: a receive loop
// queues what it has read and reads on while the worker writes, with at
// most a few megabytes between them (kInFlight). Each piece is given, in
// order, to a sink that runs on the worker: a file's Write, or a reader
// that writes what it parses (a folder's zip stream, extracted as it
// arrives).
#ifndef ZW_LANDING_WRITE_STREAM_H_
#define ZW_LANDING_WRITE_STREAM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "internal/async/context.h"
#include "internal/errors/error.h"
#include "landing/disk_worker.h"

namespace landing {

class WriteStream {
 public:
  // Called on the worker with each piece, in order. After its first
  // failure it is called no more, and the failure is the stream's.
  using Sink = std::function<Status(std::span<const std::uint8_t>)>;

  // The bytes queued at most at once, by default.
  static constexpr std::size_t kInFlight = std::size_t{4} << 20;

  WriteStream(DiskWorker& worker, Sink sink, std::size_t inFlight = kInFlight);
  // Pieces not yet given to the sink are dropped.
  ~WriteStream();
  WriteStream(const WriteStream&) = delete;
  WriteStream& operator=(const WriteStream&) = delete;

  // Queues a copy of data for the sink, first waiting while the bytes
  // queued and not yet written would pass the limit. Returns the sink's
  // failure once it has failed, or ctx's error when ctx ends first (the
  // piece is then not queued).
  async::Task<Status> Write(const async::Context& ctx, std::span<const std::uint8_t> data);
  // Waits until the sink has taken every piece queued: its failure, if
  // any, or ctx's error.
  async::Task<Status> Finish(const async::Context& ctx);

  // Bytes queued and not yet written.
  [[nodiscard]] std::size_t Queued() const;

  struct State;

 private:
  // Waits until the queue holds at most `most` bytes, or fails.
  async::Task<Status> waitUntil(const async::Context& ctx, std::size_t most);

  DiskWorker& worker_;
  std::shared_ptr<Sink> sink_;
  std::size_t limit_;
  std::shared_ptr<State> st_;
};

}  // namespace landing

#endif  // ZW_LANDING_WRITE_STREAM_H_
