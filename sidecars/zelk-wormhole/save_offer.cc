#include "sidecars/zelk-wormhole/save_offer.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "landing/disk_worker.h"
#include "sidecars/zelk-wormhole/host_events.h"
#include "sidecars/zelk-wormhole/paths.h"
#include "sidecars/zelk-wormhole/phase_events.h"
#include "sidecars/zelk-wormhole/receive_folder.h"

namespace sidecar {

namespace {

// The reads of msg; what is written of it and, after the last byte, the
// steps of the save and an extraction's progress as lines, when the host
// asked for them; and the check that the peer is still there before the
// final rename (the sender waits for the acknowledgement meanwhile: a
// sender that has given up would not share this side's success).
struct OfferStream {
  ReadFunc read;
  WrittenFunc written;
  std::shared_ptr<ProgressLines> progress;
  LandingHooks hooks;

  explicit OfferStream(wormhole::IncomingMessage& msg)
      : read([&msg](std::span<std::uint8_t> buf) { return msg.Read(buf); }) {
    hooks.mayCommit = [&msg] { return msg.CheckBeforeCommit(); };
    if (!CurrentRun().extended) return;
    progress = std::make_shared<ProgressLines>();
    written = [p = progress, total = msg.TransferBytes64](std::int64_t n) { p->Report(n, total); };
    hooks.step = [p = progress, total = msg.TransferBytes64](LandingStep s) {
      p->Finish(total);  // the line at the total comes first, for an empty stream too
      EmitPhase(s);
    };
    auto extraction = std::make_shared<ProgressLines>(std::chrono::milliseconds(100), "extracting");
    hooks.extracted = [extraction](std::int64_t done, std::int64_t total) { extraction->Report(done, total); };
  }
};

}  // namespace

async::Task<Result<SavedStream>> SaveOffer(const async::Context& ctx, wormhole::IncomingMessage& msg,
                                           const std::string& out, landing::ExistingFile mode) {
  if (auto st = CheckOfferedName(msg.Name); !st) co_return Fail(st.error());
  auto makeOut = [out] { return MakeDirAll(out); };
  if (auto st = co_await landing::Disk().Run(ctx, makeOut); !st) co_return Fail(st.error());
  const std::string target = JoinPath(out, BaseName(msg.Name));
  OfferStream stream(msg);
  auto saved = co_await SaveStream(ctx, target, stream.read, stream.written, mode, stream.hooks);
  if (!saved) co_return Fail(saved.error());
  if (stream.progress) stream.progress->Finish(msg.TransferBytes64);
  co_return saved;
}

async::Task<Result<SavedStream>> SaveFolder(const async::Context& ctx, wormhole::IncomingMessage& msg,
                                            const std::string& out) {
  OfferStream stream(msg);
  const ZipLimits limits{
      .fileBytes = msg.UncompressedBytes64, .fileCount = msg.FileCount, .zipBytes = msg.TransferBytes64};
  auto saved = co_await ReceiveFolder(ctx, msg.Name, out, limits, stream.read, stream.written, stream.hooks);
  if (!saved) co_return Fail(saved.error());
  if (stream.progress) stream.progress->Finish(msg.TransferBytes64);
  co_return saved;
}

}  // namespace sidecar
