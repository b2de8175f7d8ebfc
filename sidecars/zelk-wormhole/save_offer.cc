#include "sidecars/zelk-wormhole/save_offer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sidecars/zelk-wormhole/host_events.h"
#include "sidecars/zelk-wormhole/kept_partial.h"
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

// When a kept partial records a checkpoint: after a share of the offer
// (between 1 and 64 MiB), or after a second with bytes written since. Each
// costs a flush of the bytes to the disk.
class CheckpointDue {
 public:
  explicit CheckpointDue(std::int64_t total)
      : every_(std::clamp<std::int64_t>(total / 64, std::int64_t{1} << 20, std::int64_t{64} << 20)) {}
  [[nodiscard]] bool Now(std::int64_t size, std::int64_t checkpointed) {
    if (size <= checkpointed) return false;
    const auto now = std::chrono::steady_clock::now();
    if (size - checkpointed < every_ && now - last_ < std::chrono::seconds(1)) return false;
    last_ = now;
    return true;
  }

 private:
  std::int64_t every_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The size of one write to the kept data: the reads (about a record each)
// are gathered into it.
constexpr std::size_t kKeptChunk = std::size_t{256} << 10;

// The end of a kept save that failed with e: what has arrived is written
// and recorded as far as it can be, a partial with nothing in it goes, and
// the run learns how much is kept.
Error keepWhatArrived(KeptPartial& k, wormhole::IncomingMessage& msg, std::span<const std::uint8_t> unwritten,
                      const Error& e) {
  if (k.Write(unwritten)) {
    auto state = msg.DigestState();
    if (state && static_cast<std::int64_t>(state->bytes) == k.Size() && k.Size() > k.KeptSoFar()) {
      (void)k.Record(*state);
    }
  }
  CurrentRun().kept = k.KeptSoFar();
  if (k.KeptSoFar() == 0) k.Remove();
  return e;
}

}  // namespace

std::string OfferIdentity(const wormhole::IncomingMessage& msg) {
  if (msg.Type == wormhole::TransferType::TransferDirectory) {
    return DirectoryIdentity(msg.Name, msg.TransferBytes64, msg.UncompressedBytes64, msg.FileCount);
  }
  return FileIdentity(msg.Name, msg.TransferBytes64);
}

async::Task<Result<SavedStream>> SaveOfferKept(wormhole::IncomingMessage& msg, const std::string& out,
                                               ExistingFile mode) {
  if (auto st = CheckOfferedName(msg.Name); !st) co_return Fail(st.error());
  if (auto st = MakeDirAll(out); !st) co_return Fail(st.error());
  auto opened = KeptPartial::Open(out, OfferIdentity(msg));
  if (!opened) co_return Fail(opened.error());
  // Another run is receiving this offer into the same folder: this one
  // keeps nothing.
  if (!*opened) co_return co_await SaveOffer(msg, out, mode);
  KeptPartial& kept = **opened;
  const std::string target = JoinPath(out, BaseName(msg.Name));
  const std::int64_t total = msg.TransferBytes64;
  CurrentRun().kept = kept.KeptSoFar();
  if (kept.KeptSoFar() > 0) msg.Kept = *kept.Checkpoint();

  OfferStream stream(msg);
  // The answer, the connection and, when resuming, the sender's proof: only
  // then is it known where the bytes go on from.
  auto start = co_await msg.Start();
  if (!start) co_return Fail(keepWhatArrived(kept, msg, {}, start.error()));
  if (auto st = kept.StartAt(*start); !st) co_return Fail(keepWhatArrived(kept, msg, {}, st.error()));
  CurrentRun().kept = kept.KeptSoFar();
  if (*start > 0 && CurrentRun().extended) EmitLine(ResumeLine(*start, total));

  std::vector<std::uint8_t> buf(kKeptChunk);
  CheckpointDue due(total);
  bool atEnd = false;
  while (!atEnd) {
    std::size_t filled = 0;
    while (filled < buf.size()) {
      std::span<std::uint8_t> view = std::span(buf).subspan(filled);
      auto n = co_await stream.read(view);
      if (!n) {
        if (n.error() != ErrEOF()) co_return Fail(keepWhatArrived(kept, msg, std::span(buf).first(filled), n.error()));
        atEnd = true;
        break;
      }
      filled += *n;
    }
    if (auto st = kept.Write(std::span(buf).first(filled)); !st) {
      co_return Fail(keepWhatArrived(kept, msg, {}, st.error()));
    }
    if (stream.written) stream.written(kept.Size());
    if (atEnd || due.Now(kept.Size(), kept.KeptSoFar())) {
      auto state = msg.DigestState();
      if (state) {
        if (auto st = kept.Record(*state); !st) co_return Fail(keepWhatArrived(kept, msg, {}, st.error()));
        CurrentRun().kept = kept.KeptSoFar();
      }
    }
  }
  // Every byte is here and recorded: a failure from now on keeps them all.
  if (stream.hooks.step) stream.hooks.step(LandingStep::syncing);
  auto path = kept.Commit(target, mode, stream.hooks.mayCommit);
  if (!path) {
    CurrentRun().kept = kept.KeptSoFar();
    co_return Fail(path.error());
  }
  CurrentRun().kept = 0;
  if (stream.progress) stream.progress->Finish(total);
  co_return SavedStream{*path, total};
}

async::Task<Result<SavedStream>> SaveOffer(wormhole::IncomingMessage& msg, const std::string& out, ExistingFile mode) {
  if (auto st = CheckOfferedName(msg.Name); !st) co_return Fail(st.error());
  if (auto st = MakeDirAll(out); !st) co_return Fail(st.error());
  const std::string target = JoinPath(out, BaseName(msg.Name));
  OfferStream stream(msg);
  auto saved = co_await SaveStream(target, stream.read, stream.written, mode, stream.hooks);
  if (!saved) co_return Fail(saved.error());
  if (stream.progress) stream.progress->Finish(msg.TransferBytes64);
  co_return saved;
}

async::Task<Result<SavedStream>> SaveFolder(const async::Context& ctx, wormhole::IncomingMessage& msg,
                                            const std::string& out) {
  OfferStream stream(msg);
  const ZipLimits limits{.fileBytes = msg.UncompressedBytes64, .fileCount = msg.FileCount};
  auto saved = co_await ReceiveFolder(ctx, msg.Name, out, limits, stream.read, stream.written, stream.hooks);
  if (!saved) co_return Fail(saved.error());
  if (stream.progress) stream.progress->Finish(msg.TransferBytes64);
  co_return saved;
}

}  // namespace sidecar
