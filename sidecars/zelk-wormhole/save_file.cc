#include "sidecars/zelk-wormhole/save_file.h"

#include <vector>

#include "landing/disk_worker.h"
#include "landing/write_stream.h"

namespace sidecar {

namespace {

// Reads arrive a record (about 16 KiB) at a time; they are gathered into
// pieces of this size for the disk.
constexpr std::size_t kSaveChunk = std::size_t{256} << 10;

}  // namespace

async::Task<Result<std::int64_t>> ReceiveStream(const async::Context& ctx, std::shared_ptr<landing::PartialFile> file,
                                                ReadFunc read, WrittenFunc written) {
  landing::WriteStream::Sink sink = [file](std::span<const std::uint8_t> piece) { return file->Write(piece); };
  co_return co_await ReceiveStream(ctx, std::move(sink), std::move(read), std::move(written));
}

async::Task<Result<std::int64_t>> ReceiveStream(const async::Context& ctx, landing::WriteStream::Sink sink,
                                                ReadFunc read, WrittenFunc written) {
  landing::WriteStream out(landing::Disk(), std::move(sink));
  std::vector<std::uint8_t> buf(kSaveChunk);
  std::int64_t saved = 0;
  bool atEnd = false;
  while (!atEnd) {
    std::size_t filled = 0;
    while (filled < buf.size()) {
      std::span<std::uint8_t> view = std::span(buf).subspan(filled);
      auto n = co_await read(view);
      if (!n) {
        if (n.error() != ErrEOF()) co_return Fail(n.error());
        atEnd = true;
        break;
      }
      filled += *n;
    }
    const std::span<const std::uint8_t> piece(buf.data(), filled);
    if (auto st = co_await out.Write(ctx, piece); !st) co_return Fail(st.error());
    saved += static_cast<std::int64_t>(filled);
    if (written) written(saved);
  }
  if (auto st = co_await out.Finish(ctx); !st) co_return Fail(st.error());
  co_return saved;
}

async::Task<Result<SavedStream>> SaveStream(const async::Context& ctx, const std::string& target, ReadFunc read,
                                            WrittenFunc written, landing::ExistingFile mode, LandingHooks hooks) {
  auto& disk = landing::Disk();
  auto create = [target, mode] { return landing::PartialFile::Create(target, mode); };
  auto made = co_await disk.Run(ctx, create);
  if (!made) co_return Fail(made.error());
  auto file = landing::ShareOnWorker(disk, std::move(*made));
  auto saved = co_await ReceiveStream(ctx, file, std::move(read), std::move(written));
  if (!saved) co_return Fail(saved.error());
  if (hooks.step) hooks.step(LandingStep::syncing);
  // Durable before it takes the target's place, so that a crash right
  // after the rename cannot leave an empty file where the old one was.
  auto flush = [file] { return file->Flush(); };
  if (auto st = co_await disk.Run(ctx, flush); !st) co_return Fail(st.error());
  // Asked after the flush, which can take long, and just before the rename.
  if (hooks.mayCommit) {
    if (auto st = hooks.mayCommit(); !st) co_return Fail(st.error());
  }
  auto place = [file] { return file->Place(); };
  std::function<void(Status&)> undo = [file](Status& st) {
    if (st) file->Unplace();
  };
  if (auto st = co_await disk.Run(ctx, place, undo); !st) co_return Fail(st.error());
  co_return SavedStream{file->Path(), *saved};
}

}  // namespace sidecar
