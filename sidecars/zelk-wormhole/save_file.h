// Saving a received stream under its final name only once it is complete.
//
// The bytes land in a partial file beside the target (landing/partial.h:
// ".<name>.zw-partial-<random>", created exclusively and held while the
// save lives), written through the disk worker (landing/disk_worker.h)
// while the next records arrive, with a few megabytes between the two at
// most. After the last byte the file is synced, put in place under its
// final name, and its folder synced; only then is the save complete. A
// save that fails midway neither leaves a truncated file under the final
// name nor destroys a file of that name that was there before: the partial
// file goes on every failure, and a placement whose folder sync fails is
// undone.
//
// Every disk call is made on the disk worker: whatever the disk does, the
// save answers the end of its context (a cancel, the deadline, a second
// signal, the host's going away) at once, and the worker undoes what the
// abandoned step leaves behind once it is done with it.
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_SAVE_FILE_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_SAVE_FILE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/async/context.h"
#include "internal/async/task.h"
#include "internal/errors/error.h"
#include "landing/partial.h"
#include "landing/write_stream.h"

namespace sidecar {

// One read of a byte stream: up to out.size() bytes, ErrEOF() at the end.
using ReadFunc = std::function<async::Task<Result<std::size_t>>(std::span<std::uint8_t> out)>;

// Told the number of bytes received so far, after each large piece.
using WrittenFunc = std::function<void(std::int64_t)>;

// The steps a save takes after the last byte: a folder's extraction, and
// making what was received durable and putting it under its final name.
enum class LandingStep { extracting, syncing };

// What a save reports and asks after the last byte, each part optional:
// the step it enters, an extraction's progress (bytes of files written,
// of their total), and, right before what was received takes its final
// name, whether it still may: an error there fails the save and nothing is
// kept.
struct LandingHooks {
  std::function<void(LandingStep)> step;
  std::function<void(std::int64_t done, std::int64_t total)> extracted;
  std::function<Status()> mayCommit;
};

// Where a stream was saved, and how many bytes it holds.
struct SavedStream {
  std::string path;
  std::int64_t bytes = 0;
};

// Copies every byte read until ErrEOF() into file, through the disk
// worker; returns their number once every one is written. A read error is
// returned unchanged, as are a write's ("write <target>: ...") and the end
// of ctx.
async::Task<Result<std::int64_t>> ReceiveStream(const async::Context& ctx, std::shared_ptr<landing::PartialFile> file,
                                                ReadFunc read, WrittenFunc written = {});
// The same into any sink on the disk worker (landing/write_stream.h): a
// folder's zip reader, say. The sink's failure is returned as it is.
async::Task<Result<std::int64_t>> ReceiveStream(const async::Context& ctx, landing::WriteStream::Sink sink,
                                                ReadFunc read, WrittenFunc written = {});

// Saves the stream under target: creates the partial file (before the
// first read, so a failure there reads nothing: "open <target>: ...", also
// for a folder of target's name under replace), copies every byte read
// until ErrEOF(), then syncs it (the step "syncing"), asks
// hooks.mayCommit, and puts it in place as `mode` says ("rename ...",
// "sync <dir>: ..."). Returns the path used and the number of bytes saved;
// a read error is returned unchanged. `written`, when set, follows the
// bytes.
async::Task<Result<SavedStream>> SaveStream(const async::Context& ctx, const std::string& target, ReadFunc read,
                                            WrittenFunc written, landing::ExistingFile mode, LandingHooks hooks);

}  // namespace sidecar

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_SAVE_FILE_H_
