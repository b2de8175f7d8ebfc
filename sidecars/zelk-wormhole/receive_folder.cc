#include "sidecars/zelk-wormhole/receive_folder.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "internal/encoding/quote.h"
#include "landing/disk_worker.h"
#include "landing/partial.h"
#include "landing/tree_writer.h"
#include "sidecars/zelk-wormhole/free_space.h"
#include "sidecars/zelk-wormhole/host_events.h"
#include "sidecars/zelk-wormhole/kept_partial.h"
#include "sidecars/zelk-wormhole/paths.h"
#include "wormhole/directory/entry_name.h"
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
  // A folder an earlier run made (a kept tree taken up again).
  void AdoptFolder(std::string_view path) { writer_.AdoptFolder(path); }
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
// piece goes to the reader, which writes the entries into the folder
// (a temporary folder, or a kept tree); when the reader tells another
// writer's zip, the bytes go into a scratch zip instead, to be extracted
// once it is complete. Shared with the worker (ShareOnWorker): destroyed
// there, the reader aborted first unless it finished.
//
// Landing into a kept tree (recv --resume --extract), it also hashes the
// stream and notes the digest state at the last boundary between entries
// the reader passed, and records checkpoints there (KeptTree::Record) as
// CheckpointDue says.
class FolderLanding {
 public:
  FolderLanding(std::shared_ptr<const landing::Folder> root, std::string target, std::string out, ZipLimits limits,
                std::shared_ptr<KeptTree> kept = nullptr)
      : root_(std::move(root)),
        target_(std::move(target)),
        out_(std::move(out)),
        limits_(limits),
        kept_(std::move(kept)) {
    Reset();
  }
  ~FolderLanding() { reader_->Abort(); }
  FolderLanding(const FolderLanding&) = delete;
  FolderLanding& operator=(const FolderLanding&) = delete;

  // Starts afresh: nothing taken (a kept tree emptied).
  void Reset() {
    if (reader_) reader_->Abort();
    reader_.reset();
    sink_ = std::make_unique<TreeSink>(*root_);
    reader_ = std::make_unique<ZipReader>(
        *sink_, ZipReader::Limits{.bytes = limits_.fileBytes, .files = limits_.fileCount, .zipSize = limits_.zipBytes});
    boundary_.reset();
    if (kept_) {
      hasher_.emplace();
      due_.emplace(limits_.zipBytes);
    }
  }

  // Goes on from the kept tree's checkpoint (a fresh landing): the reader
  // restored from its entries, the folders they made known to the writer.
  [[nodiscard]] Status Restore() {
    const auto& state = *kept_->Checkpoint();
    const auto& entries = kept_->Entries();
    if (auto st = reader_->Restore(state.bytes, entries); !st) return st;
    for (const auto& e : entries) {
      const auto parts = wormhole::directory::NameParts(e.name);
      std::string path;
      for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) path += '/';
        path += parts[k];
        if (k + 1 < parts.size() || e.folder) sink_->AdoptFolder(path);
      }
    }
    hasher_.emplace(state);
    boundary_ = Boundary{.state = state, .entries = entries.size()};
    return {};
  }

  // Takes the next piece of the stream.
  [[nodiscard]] Status Take(std::span<const std::uint8_t> piece) {
    if (zip_) return zip_->Write(piece);
    const std::uint64_t at = reader_->Consumed();
    auto state = reader_->Feed(piece);
    if (!state) {
      refused_ = true;
      return Fail(hostWords(state.error()));
    }
    if (*state == ZipReader::State::foreign) return becomeZip(piece);
    finished_ = *state == ZipReader::State::finished;
    if (!hasher_) return {};
    // The digest state at the last boundary this piece passed.
    const auto b = reader_->LastBoundary();
    if (b && b->offset > at) {
      const auto before = piece.first(static_cast<std::size_t>(b->offset - at));
      hasher_->Update(before);
      boundary_ = Boundary{.state = hasher_->State(), .entries = b->entries};
      hasher_->Update(piece.subspan(before.size()));
    } else {
      hasher_->Update(piece);
    }
    if (boundary_ && due_->Now(static_cast<std::int64_t>(boundary_->state.bytes), kept_->KeptSoFar())) {
      return Checkpoint();
    }
    return {};
  }

  // Records a checkpoint at the last boundary passed, unless the kept
  // tree has one there already.
  [[nodiscard]] Status Checkpoint() {
    if (!kept_ || !boundary_ || static_cast<std::int64_t>(boundary_->state.bytes) <= kept_->KeptSoFar()) return {};
    return kept_->Record(boundary_->state, std::span(reader_->Entries()).first(boundary_->entries));
  }

  // Once the stream has ended: the scratch zip to extract (another
  // writer's), or nothing when the entries are all in the folder.
  [[nodiscard]] Result<std::shared_ptr<landing::PartialFile>> End() const {
    if (zip_) return zip_;
    if (!finished_) return Fail("damaged zip: the stream ended before its end record", ErrorKind::file);
    return std::shared_ptr<landing::PartialFile>{};
  }
  [[nodiscard]] std::int64_t FileBytes() const { return reader_->FileBytes(); }
  // The reader refused the stream, or an entry could not be written.
  [[nodiscard]] bool Refused() const { return refused_; }

 private:
  struct Boundary {
    crypto::Sha256State state;
    std::size_t entries = 0;
  };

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
    if (auto st = zip_->Write(reader_->Retained()); !st) return st;
    return zip_->Write(piece);
  }

  std::shared_ptr<const landing::Folder> root_;
  std::string target_;
  std::string out_;
  ZipLimits limits_;
  std::shared_ptr<KeptTree> kept_;
  std::unique_ptr<TreeSink> sink_;
  std::unique_ptr<ZipReader> reader_;
  bool finished_ = false;
  bool refused_ = false;
  std::shared_ptr<landing::PartialFile> zip_;
  std::optional<crypto::ResumableSha256> hasher_;
  std::optional<Boundary> boundary_;
  std::optional<CheckpointDue> due_;
};

}  // namespace

namespace {

// The folder's name in out: the offered name's last element, when it can
// name a folder.
Result<std::string> folderTarget(const std::string& offered, const std::string& out) {
  if (auto st = CheckOfferedName(offered); !st) return Fail(st.error());
  const std::string name = BaseName(offered);
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
    return Fail("offered name " + encoding::Quote(offered) + ": no folder can take this name", ErrorKind::file);
  }
  return JoinPath(out, name);
}

// After the last byte: another writer's zip extracted into root, the
// landing let go, and the bytes of the folder's files.
async::Task<Result<std::int64_t>> endLanding(const async::Context& ctx, std::shared_ptr<FolderLanding> arrival,
                                             std::shared_ptr<const landing::Folder> root, ZipLimits limits,
                                             const LandingHooks& hooks) {
  auto end = [arrival] { return arrival->End(); };
  auto zip = co_await landing::Disk().Run(ctx, end);
  if (!zip) co_return Fail(zip.error());
  std::int64_t bytes = arrival->FileBytes();
  arrival.reset();
  if (*zip) {
    // Another writer's zip, now whole: extracted from the file.
    if (hooks.step) hooks.step(LandingStep::extracting);
    std::shared_ptr<const landing::File> zipData(*zip, &(*zip)->Data());
    auto extracted = co_await ExtractZip(ctx, zipData, root, limits, hooks.extracted);
    if (!extracted) co_return Fail(extracted.error());
    bytes = *extracted;
    // The zip goes (on the worker) before the folder is synced.
    zipData.reset();
    zip->reset();
  }
  co_return bytes;
}

// The folder synced, the peer asked, and the folder put in place.
async::Task<Status> placeFolder(const async::Context& ctx, std::shared_ptr<landing::PartialFolder> folder,
                                const LandingHooks& hooks) {
  auto& disk = landing::Disk();
  if (hooks.step) hooks.step(LandingStep::syncing);
  auto sync = [folder] { return folder->SyncTree(); };
  if (auto st = co_await disk.Run(ctx, sync); !st) co_return Fail(st.error());
  if (hooks.mayCommit) {
    if (auto st = hooks.mayCommit(); !st) co_return Fail(st.error());
  }
  auto place = [folder] { return folder->Place(); };
  std::function<void(Status&)> undo = [folder](Status& st) {
    if (st) folder->Unplace();
  };
  co_return co_await disk.Run(ctx, place, undo);
}

// The end of a kept landing that failed with e: what has arrived (the
// pieces queued, and `unwritten`) is taken and recorded as far as its last
// boundary between entries, within kKeepLimit; a kept folder with nothing
// in it goes, as does one whose stream was refused (or whose entries could
// not be written: a refusal leaves nothing), and the run learns how much
// is kept.
async::Task<Error> keepWhatArrived(async::Executor executor, std::shared_ptr<KeptTree> kept,
                                   std::shared_ptr<FolderLanding> arrival, landing::WriteStream* queued,
                                   std::span<const std::uint8_t> unwritten, const Error& e) {
  std::vector<std::uint8_t> rest(unwritten.begin(), unwritten.end());
  auto [bounded, cancel] = async::Context::Background(executor).WithTimeout(kKeepLimit);
  bool whole = true;
  if (queued != nullptr) {
    whole = static_cast<bool>(co_await queued->Write(bounded, rest));
    if (whole) whole = static_cast<bool>(co_await queued->Finish(bounded));
  }
  auto keep = [kept, arrival = std::move(arrival), whole]() -> Result<std::int64_t> {
    if (arrival && arrival->Refused()) {
      kept->Remove();
      return 0;
    }
    if (whole && arrival) (void)arrival->Checkpoint();
    if (kept->KeptSoFar() == 0) kept->Remove();
    return kept->KeptSoFar();
  };
  auto keptBytes = co_await landing::Disk().Run(bounded, keep);
  cancel();
  if (keptBytes) CurrentRun().kept = *keptBytes;
  co_return e;
}

// The offered folder's path in out, with out made.
async::Task<Result<std::string>> prepareTarget(const async::Context& ctx, const std::string& offered,
                                               const std::string& out) {
  auto target = folderTarget(offered, out);
  if (!target) co_return Fail(target.error());
  auto makeOut = [out] { return MakeDirAll(out); };
  if (auto st = co_await landing::Disk().Run(ctx, makeOut); !st) co_return Fail(st.error());
  co_return *target;
}

}  // namespace

async::Task<Result<SavedStream>> ReceiveFolder(const async::Context& ctx, const std::string& offered,
                                               const std::string& out, ZipLimits limits, ReadFunc read,
                                               WrittenFunc written, LandingHooks hooks) {
  auto target = co_await prepareTarget(ctx, offered, out);
  if (!target) co_return Fail(target.error());
  auto& disk = landing::Disk();

  // The folder's entries land in the temporary folder as they arrive.
  auto makeTemp = [t = *target] { return landing::PartialFolder::Make(t); };
  auto madeTemp = co_await disk.Run(ctx, makeTemp);
  if (!madeTemp) co_return Fail(madeTemp.error());
  auto temp = landing::ShareOnWorker(disk, std::move(*madeTemp));
  const std::shared_ptr<const landing::Folder> root(temp, &temp->Root());
  auto arrival = landing::ShareOnWorker(disk, std::make_unique<FolderLanding>(root, *target, out, limits));
  landing::WriteStream::Sink take = [arrival](std::span<const std::uint8_t> piece) { return arrival->Take(piece); };
  auto received = co_await ReceiveStream(ctx, std::move(take), std::move(read), std::move(written));
  if (!received) co_return Fail(received.error());
  auto bytes = co_await endLanding(ctx, std::move(arrival), root, limits, hooks);
  if (!bytes) co_return Fail(bytes.error());
  if (auto st = co_await placeFolder(ctx, temp, hooks); !st) co_return Fail(st.error());
  co_return SavedStream{temp->Path(), *bytes};
}

async::Task<Result<SavedStream>> ReceiveFolderKept(const async::Context& ctx, const std::string& offered,
                                                   const std::string& out, const std::string& identity,
                                                   ZipLimits limits, ReadFunc read, WrittenFunc written,
                                                   LandingHooks hooks, KeptFolderSteps steps) {
  auto target = co_await prepareTarget(ctx, offered, out);
  if (!target) co_return Fail(target.error());
  auto& disk = landing::Disk();
  auto open = [out, identity] { return KeptTree::Open(out, identity); };
  auto opened = co_await disk.Run(ctx, open);
  if (!opened) co_return Fail(opened.error());
  // Another run is receiving this offer into the same folder: this one
  // keeps nothing.
  if (!*opened) co_return co_await ReceiveFolder(ctx, offered, out, limits, std::move(read), std::move(written), hooks);
  auto kept = landing::ShareOnWorker(disk, std::move(*opened));
  const std::shared_ptr<const landing::Folder> root(kept, &kept->Root());
  auto arrival = landing::ShareOnWorker(disk, std::make_unique<FolderLanding>(root, *target, out, limits, kept));
  // What the checkpoint kept, unless the tree or its entries do not bear it
  // out: then nothing is.
  auto takeUp = [kept, arrival]() -> Status {
    if (!kept->Checkpoint()) return {};
    Status st = arrival->Restore();
    if (st) st = kept->Prune();
    if (st) return {};
    arrival->Reset();
    return kept->Drop();
  };
  const auto executor = ctx.GetExecutor();
  const std::span<const std::uint8_t> none;
  if (auto st = co_await disk.Run(ctx, takeUp); !st) {
    co_return Fail(co_await keepWhatArrived(executor, kept, arrival, nullptr, none, st.error()));
  }
  std::int64_t keptSoFar = kept->KeptSoFar();
  CurrentRun().kept = keptSoFar;
  if (keptSoFar > 0) steps.offerKept(*kept->Checkpoint());

  // The answer, the connection and, when resuming, the sender's proof: only
  // then is it known where the bytes go on from.
  auto start = co_await steps.start();
  if (!start) co_return Fail(co_await keepWhatArrived(executor, kept, arrival, nullptr, none, start.error()));
  if (*start != keptSoFar) {
    // The sender's folder is not the one kept: all of it comes again.
    auto drop = [kept, arrival] {
      arrival->Reset();
      return kept->Drop();
    };
    if (auto st = co_await disk.Run(ctx, drop); !st) {
      co_return Fail(co_await keepWhatArrived(executor, kept, arrival, nullptr, none, st.error()));
    }
    CurrentRun().kept = 0;
  }

  // The pieces go to the landing on the disk worker while the next ones
  // arrive; its checkpoints are recorded there.
  landing::WriteStream queued(disk, [arrival](std::span<const std::uint8_t> piece) { return arrival->Take(piece); });
  std::vector<std::uint8_t> buf(kKeptChunk);
  std::int64_t size = *start;
  for (bool atEnd = false; !atEnd;) {
    std::size_t filled = 0;
    while (filled < buf.size()) {
      std::span<std::uint8_t> view = std::span(buf).subspan(filled);
      auto n = co_await read(view);
      if (!n) {
        if (n.error() != ErrEOF()) {
          const std::span<const std::uint8_t> rest(buf.data(), filled);
          co_return Fail(co_await keepWhatArrived(executor, kept, arrival, &queued, rest, n.error()));
        }
        atEnd = true;
        break;
      }
      filled += *n;
    }
    const std::span<const std::uint8_t> piece(buf.data(), filled);
    if (auto st = co_await queued.Write(ctx, piece); !st) {
      co_return Fail(co_await keepWhatArrived(executor, kept, arrival, &queued, none, st.error()));
    }
    size += static_cast<std::int64_t>(filled);
    if (written) written(size);
  }
  if (auto st = co_await queued.Finish(ctx); !st) {
    co_return Fail(co_await keepWhatArrived(executor, kept, arrival, &queued, none, st.error()));
  }
  auto bytes = co_await endLanding(ctx, std::move(arrival), root, limits, hooks);
  if (!bytes) co_return Fail(co_await keepWhatArrived(executor, kept, nullptr, nullptr, none, bytes.error()));
  // The tree is whole: it takes its place, and the kept folder goes.
  auto take = [kept, t = *target] { return kept->TakeTree(t); };
  auto taken = co_await disk.Run(ctx, take);
  if (!taken) co_return Fail(co_await keepWhatArrived(executor, kept, nullptr, nullptr, none, taken.error()));
  auto folder = landing::ShareOnWorker(disk, std::move(*taken));
  if (auto st = co_await placeFolder(ctx, folder, hooks); !st) {
    // (A tree that went back where it was stays kept.)
    folder.reset();
    co_return Fail(co_await keepWhatArrived(executor, kept, nullptr, nullptr, none, st.error()));
  }
  disk.Post([kept] { kept->Remove(); });
  CurrentRun().kept = 0;
  co_return SavedStream{folder->Path(), *bytes};
}

}  // namespace sidecar
