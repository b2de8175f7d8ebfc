#include "sidecars/zelk-wormhole/receive_folder.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "internal/encoding/quote.h"
#include "landing/disk_worker.h"
#include "landing/partial.h"
#include "landing/tree_writer.h"
#include "sidecars/zelk-wormhole/free_space.h"
#include "sidecars/zelk-wormhole/paths.h"
#include "wormhole/directory/entry_sink.h"
#include "wormhole/directory/zip_reader.h"

namespace sidecar {

namespace {

using wormhole::directory::ZipReader;

// The reader's entries written below the temporary folder, each path
// reached relative to it, never through a link (landing/tree_writer.h).
class TreeSink : public wormhole::directory::EntrySink {
 public:
  explicit TreeSink(const landing::Folder& root) : writer_(root) {}

  Status BeginFolder(std::string_view path) override { return writer_.MakeFolder(path); }
  Status BeginFile(std::string_view path, std::uint64_t /*size*/) override { return writer_.BeginFile(path); }
  Status Write(std::span<const std::uint8_t> bytes) override { return writer_.Write(bytes); }
  // Synced with the whole folder (one sync of its file system) where the
  // system can do that, else now.
  Status EndFile() override { return writer_.EndFile(landing::Durability::withTree); }
  // Nothing below the folder stays open: it is to be put in place.
  Status Finish() override {
    writer_.Close();
    return {};
  }
  // The temporary folder goes with everything in it: its owner removes it.
  void Abort() override { writer_.Close(); }

 private:
  landing::TreeWriter writer_;
};

// A name the reader refuses, in the words hosts have always seen for it
// (HostNameProblem, those of ZipEntryProblem): the reader shares its words with the sender
// ("it has a \"..\" part"), the receiver's texts stay as they were ("a
// \"..\" part"; a NUL as "a NUL character").
Error hostWords(const Error& e) {
  const std::string& t = e.Text();
  const std::string lead = "zip entry \"";
  const std::size_t colon = t.rfind("\": it ");
  if (!t.starts_with(lead) || colon == std::string::npos) return e;
  const std::string head = t.substr(0, colon + 3);
  const std::string problem = t.substr(colon + 3);
  if (problem == "it has a control character" && head.find("\\x00") != std::string::npos) {
    return Error(head + "a NUL character", e.Kind());
  }
  return Error(head + HostNameProblem(problem), e.Kind());
}

// One folder landing as its zip stream arrives, on the disk worker: each
// piece goes to the reader, which writes the entries into the temporary
// folder; when the reader tells another writer's zip, the bytes go into a
// scratch zip instead, to be extracted once it is complete. Shared with the
// worker (ShareOnWorker): destroyed there, the reader aborted first unless
// it finished.
class FolderLanding {
 public:
  FolderLanding(std::shared_ptr<landing::PartialFolder> temp, std::string target, std::string out, ZipLimits limits)
      : temp_(std::move(temp)),
        target_(std::move(target)),
        out_(std::move(out)),
        limits_(limits),
        sink_(temp_->Root()),
        reader_(sink_, {.bytes = limits.fileBytes, .files = limits.fileCount, .zipSize = limits.zipBytes}) {}
  ~FolderLanding() { reader_.Abort(); }
  FolderLanding(const FolderLanding&) = delete;
  FolderLanding& operator=(const FolderLanding&) = delete;

  // Takes the next piece of the stream.
  [[nodiscard]] Status Take(std::span<const std::uint8_t> piece) {
    if (zip_) return zip_->Write(piece);
    auto state = reader_.Feed(piece);
    if (!state) return Fail(hostWords(state.error()));
    if (*state == ZipReader::State::foreign) return becomeZip(piece);
    finished_ = *state == ZipReader::State::finished;
    return {};
  }

  // Once the stream has ended: the scratch zip to extract (another
  // writer's), or nothing when the entries are all in the folder.
  [[nodiscard]] Result<std::shared_ptr<landing::PartialFile>> End() const {
    if (zip_) return zip_;
    if (!finished_) return Fail("damaged zip: the stream ended before its end record", ErrorKind::file);
    return std::shared_ptr<landing::PartialFile>{};
  }
  [[nodiscard]] std::int64_t FileBytes() const { return reader_.FileBytes(); }

 private:
  // Another writer's zip: saved whole, then extracted, as it needs room for
  // the zip and its files at once.
  [[nodiscard]] Status becomeZip(std::span<const std::uint8_t> piece) {
    if (auto room = FreeBytes(out_)) {
      const std::int64_t files = std::max<std::int64_t>(limits_.fileBytes, 0);
      const std::int64_t needed = files > INT64_MAX - limits_.zipBytes ? INT64_MAX : limits_.zipBytes + files;
      if (needed > *room) {
        return Fail("not enough free space: the folder needs " + std::to_string(needed) +
                        " bytes (its zip and its files), " + out_ + " has " + std::to_string(*room) + " bytes free",
                    ErrorKind::tooLarge);
      }
    }
    auto made = landing::PartialFile::Scratch(target_);
    if (!made) return Fail(made.error());
    zip_ = landing::ShareOnWorker(landing::Disk(), std::move(*made));
    if (auto st = zip_->Write(reader_.Retained()); !st) return st;
    return zip_->Write(piece);
  }

  std::shared_ptr<landing::PartialFolder> temp_;
  std::string target_;
  std::string out_;
  ZipLimits limits_;
  TreeSink sink_;
  ZipReader reader_;
  bool finished_ = false;
  std::shared_ptr<landing::PartialFile> zip_;
};

}  // namespace

async::Task<Result<SavedStream>> ReceiveFolder(const async::Context& ctx, const std::string& offered,
                                               const std::string& out, ZipLimits limits, ReadFunc read,
                                               WrittenFunc written, LandingHooks hooks) {
  if (auto st = CheckOfferedName(offered); !st) co_return Fail(st.error());
  const std::string name = BaseName(offered);
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
    co_return Fail("offered name " + encoding::Quote(offered) + ": no folder can take this name", ErrorKind::file);
  }
  auto& disk = landing::Disk();
  auto makeOut = [out] { return MakeDirAll(out); };
  if (auto st = co_await disk.Run(ctx, makeOut); !st) co_return Fail(st.error());
  const std::string target = JoinPath(out, name);

  // The folder's entries land in the temporary folder as they arrive.
  auto makeTemp = [target] { return landing::PartialFolder::Make(target); };
  auto madeTemp = co_await disk.Run(ctx, makeTemp);
  if (!madeTemp) co_return Fail(madeTemp.error());
  auto temp = landing::ShareOnWorker(disk, std::move(*madeTemp));
  auto arrival = landing::ShareOnWorker(disk, std::make_unique<FolderLanding>(temp, target, out, limits));
  landing::WriteStream::Sink take = [arrival](std::span<const std::uint8_t> piece) { return arrival->Take(piece); };
  auto received = co_await ReceiveStream(ctx, std::move(take), std::move(read), std::move(written));
  if (!received) co_return Fail(received.error());
  auto end = [arrival] { return arrival->End(); };
  auto zip = co_await disk.Run(ctx, end);
  if (!zip) co_return Fail(zip.error());

  std::int64_t bytes = arrival->FileBytes();
  if (*zip) {
    // Another writer's zip, now whole: extracted from the file.
    if (hooks.step) hooks.step(LandingStep::extracting);
    std::shared_ptr<const landing::File> zipData(*zip, &(*zip)->Data());
    const std::shared_ptr<const landing::Folder> root(temp, &temp->Root());
    auto extracted = co_await ExtractZip(ctx, zipData, root, limits, hooks.extracted);
    if (!extracted) co_return Fail(extracted.error());
    bytes = *extracted;
    // The zip goes (on the worker) before the folder is synced.
    zipData.reset();
    zip->reset();
  }
  arrival.reset();

  if (hooks.step) hooks.step(LandingStep::syncing);
  auto sync = [temp] { return temp->SyncTree(); };
  if (auto st = co_await disk.Run(ctx, sync); !st) co_return Fail(st.error());
  if (hooks.mayCommit) {
    if (auto st = hooks.mayCommit(); !st) co_return Fail(st.error());
  }
  auto place = [temp] { return temp->Place(); };
  std::function<void(Status&)> undo = [temp](Status& st) {
    if (st) temp->Unplace();
  };
  if (auto st = co_await disk.Run(ctx, place, undo); !st) co_return Fail(st.error());
  co_return SavedStream{temp->Path(), bytes};
}

}  // namespace sidecar
