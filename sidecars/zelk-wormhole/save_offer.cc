#include "sidecars/zelk-wormhole/save_offer.h"

#include <cstdint>
#include <memory>
#include <span>

#include "sidecars/zelk-wormhole/host_events.h"
#include "sidecars/zelk-wormhole/paths.h"
#include "sidecars/zelk-wormhole/receive_folder.h"

namespace sidecar {

namespace {

// The reads of msg, and, when the host asked for them, the "progress"
// lines that follow what is written of it.
struct offerStream {
  readFunc read;
  writtenFunc written;
  std::shared_ptr<progressLines> progress;

  explicit offerStream(wormhole::IncomingMessage& msg)
      : read([&msg](std::span<std::uint8_t> buf) { return msg.Read(buf); }) {
    if (!currentRun().extended) return;
    progress = std::make_shared<progressLines>();
    written = [p = progress, total = msg.TransferBytes64](std::int64_t n) { p->report(n, total); };
  }
};

}  // namespace

async::Task<Result<savedStream>> saveOffer(wormhole::IncomingMessage& msg, const std::string& out, existingFile mode) {
  if (auto st = checkOfferedName(msg.Name); !st) co_return fail(st.error());
  if (auto st = makeDirAll(out); !st) co_return fail(st.error());
  const std::string target = joinPath(out, baseName(msg.Name));
  offerStream stream(msg);
  auto saved = co_await saveStream(target, stream.read, stream.written, mode);
  if (!saved) co_return fail(saved.error());
  if (stream.progress) stream.progress->finish(msg.TransferBytes64);
  co_return saved;
}

async::Task<Result<savedStream>> saveFolder(const async::Context& ctx, wormhole::IncomingMessage& msg,
                                            const std::string& out) {
  offerStream stream(msg);
  const zipLimits limits{.bytes = msg.UncompressedBytes64, .files = msg.FileCount};
  auto saved = co_await receiveFolder(ctx, msg.Name, out, limits, stream.read, stream.written);
  if (!saved) co_return fail(saved.error());
  if (stream.progress) stream.progress->finish(msg.TransferBytes64);
  co_return saved;
}

}  // namespace sidecar
