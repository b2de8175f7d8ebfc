#include "sidecars/zelk-wormhole/save_offer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "landing/disk_worker.h"
#include "landing/write_stream.h"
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

// The end of a kept save that failed with e: what has arrived (the bytes
// queued, and `unwritten`) is written and recorded as far as it can be,
// within kKeepLimit, a partial with nothing in it goes, and the run learns
// how much is kept.
async::Task<Error> keepWhatArrived(std::shared_ptr<KeptPartial> kept, wormhole::IncomingMessage& msg,
                                   landing::WriteStream* queued, std::span<const std::uint8_t> unwritten,
                                   const Error& e) {
  std::vector<std::uint8_t> rest(unwritten.begin(), unwritten.end());
  const auto state = msg.DigestState();
  auto [bounded, cancel] = async::Context::Background(msg.ctx->GetExecutor()).WithTimeout(kKeepLimit);
  bool whole = true;
  if (queued != nullptr) whole = static_cast<bool>(co_await queued->Finish(bounded));
  auto keep = [kept, state, whole, rest = std::move(rest)]() -> Result<std::int64_t> {
    if (whole && kept->Write(rest) && state && static_cast<std::int64_t>(state->bytes) == kept->Size() &&
        kept->Size() > kept->KeptSoFar()) {
      (void)kept->Record(*state);
    }
    if (kept->KeptSoFar() == 0) kept->Remove();
    return kept->KeptSoFar();
  };
  auto keptBytes = co_await landing::Disk().Run(bounded, keep);
  cancel();
  if (keptBytes) CurrentRun().kept = *keptBytes;
  co_return e;
}

}  // namespace

std::string OfferIdentity(const wormhole::IncomingMessage& msg) {
  if (msg.Type == wormhole::TransferType::TransferDirectory) {
    return DirectoryIdentity(msg.Name, msg.TransferBytes64, msg.UncompressedBytes64, msg.FileCount);
  }
  return FileIdentity(msg.Name, msg.TransferBytes64);
}

async::Task<Result<SavedStream>> SaveOfferKept(const async::Context& ctx, wormhole::IncomingMessage& msg,
                                               const std::string& out, landing::ExistingFile mode) {
  if (auto st = CheckOfferedName(msg.Name); !st) co_return Fail(st.error());
  auto& disk = landing::Disk();
  auto makeOut = [out] { return MakeDirAll(out); };
  if (auto st = co_await disk.Run(ctx, makeOut); !st) co_return Fail(st.error());
  auto open = [out, identity = OfferIdentity(msg)] { return KeptPartial::Open(out, identity); };
  auto opened = co_await disk.Run(ctx, open);
  if (!opened) co_return Fail(opened.error());
  // Another run is receiving this offer into the same folder: this one
  // keeps nothing.
  if (!*opened) co_return co_await SaveOffer(ctx, msg, out, mode);
  auto kept = landing::ShareOnWorker(disk, std::move(*opened));
  const std::string target = JoinPath(out, BaseName(msg.Name));
  const std::int64_t total = msg.TransferBytes64;
  // (Read here only between steps of the worker, none of which is queued.)
  std::int64_t keptSoFar = kept->KeptSoFar();
  CurrentRun().kept = keptSoFar;
  if (keptSoFar > 0) msg.Kept = *kept->Checkpoint();

  OfferStream stream(msg);
  // The answer, the connection and, when resuming, the sender's proof: only
  // then is it known where the bytes go on from.
  const std::span<const std::uint8_t> none;
  auto start = co_await msg.Start();
  if (!start) co_return Fail(co_await keepWhatArrived(kept, msg, nullptr, none, start.error()));
  auto startAt = [kept, at = *start] { return kept->StartAt(at); };
  if (auto st = co_await disk.Run(ctx, startAt); !st) {
    co_return Fail(co_await keepWhatArrived(kept, msg, nullptr, none, st.error()));
  }
  keptSoFar = kept->KeptSoFar();
  CurrentRun().kept = keptSoFar;
  if (*start > 0 && CurrentRun().extended) EmitLine(ResumeLine(*start, total));

  // The bytes go to the disk worker while the next ones arrive; each
  // checkpoint is recorded there after the bytes it counts.
  landing::WriteStream queued(disk, [kept](std::span<const std::uint8_t> piece) { return kept->Write(piece); });
  std::vector<std::uint8_t> buf(kKeptChunk);
  CheckpointDue due(total);
  std::int64_t size = *start;
  bool atEnd = false;
  while (!atEnd) {
    std::size_t filled = 0;
    while (filled < buf.size()) {
      std::span<std::uint8_t> view = std::span(buf).subspan(filled);
      auto n = co_await stream.read(view);
      if (!n) {
        if (n.error() != ErrEOF()) {
          const std::span<const std::uint8_t> rest(buf.data(), filled);
          co_return Fail(co_await keepWhatArrived(kept, msg, &queued, rest, n.error()));
        }
        atEnd = true;
        break;
      }
      filled += *n;
    }
    const std::span<const std::uint8_t> piece(buf.data(), filled);
    if (auto st = co_await queued.Write(ctx, piece); !st) {
      co_return Fail(co_await keepWhatArrived(kept, msg, &queued, none, st.error()));
    }
    size += static_cast<std::int64_t>(filled);
    if (stream.written) stream.written(size);
    if (atEnd || due.Now(size, keptSoFar)) {
      auto state = msg.DigestState();
      if (state) {
        auto record = [kept, s = *state]() -> Result<std::int64_t> {
          if (auto st = kept->Record(s); !st) return Fail(st.error());
          return kept->KeptSoFar();
        };
        auto recorded = co_await disk.Run(ctx, record);
        if (!recorded) co_return Fail(co_await keepWhatArrived(kept, msg, &queued, none, recorded.error()));
        keptSoFar = *recorded;
        CurrentRun().kept = keptSoFar;
      }
    }
  }
  if (auto st = co_await queued.Finish(ctx); !st) {
    co_return Fail(co_await keepWhatArrived(kept, msg, &queued, none, st.error()));
  }
  // Every byte is here and recorded: a failure from now on keeps them all.
  if (stream.hooks.step) stream.hooks.step(LandingStep::syncing);
  auto take = [kept, target, mode] { return kept->TakeData(target, mode); };
  auto taken = co_await disk.Run(ctx, take);
  if (!taken) co_return Fail(taken.error());
  auto file = landing::ShareOnWorker(disk, std::move(*taken));
  if (stream.hooks.mayCommit) {
    if (auto st = stream.hooks.mayCommit(); !st) co_return Fail(st.error());
  }
  auto place = [file] { return file->Place(); };
  std::function<void(Status&)> undo = [file](Status& st) {
    if (st) file->Unplace();
  };
  if (auto st = co_await disk.Run(ctx, place, undo); !st) co_return Fail(st.error());
  // The data is the file now: its folder and journal go.
  disk.Post([kept] { kept->Remove(); });
  CurrentRun().kept = 0;
  if (stream.progress) stream.progress->Finish(total);
  co_return SavedStream{file->Path(), total};
}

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
                                            const std::string& out, bool keep) {
  OfferStream stream(msg);
  const ZipLimits limits{
      .fileBytes = msg.UncompressedBytes64, .fileCount = msg.FileCount, .zipBytes = msg.TransferBytes64};
  Result<SavedStream> saved = Fail("save failed");
  if (keep) {
    const std::int64_t total = msg.TransferBytes64;
    KeptFolderSteps steps{.offerKept = [&msg](const crypto::Sha256State& s) { msg.Kept = s; },
                          .start = [&msg, total]() -> async::Task<Result<std::int64_t>> {
                            auto start = co_await msg.Start();
                            if (start && *start > 0 && CurrentRun().extended) EmitLine(ResumeLine(*start, total));
                            co_return start;
                          }};
    saved = co_await ReceiveFolderKept(ctx, msg.Name, out, OfferIdentity(msg), limits, stream.read, stream.written,
                                       stream.hooks, std::move(steps));
  } else {
    saved = co_await ReceiveFolder(ctx, msg.Name, out, limits, stream.read, stream.written, stream.hooks);
  }
  if (!saved) co_return Fail(saved.error());
  if (stream.progress) stream.progress->Finish(msg.TransferBytes64);
  co_return saved;
}

}  // namespace sidecar
