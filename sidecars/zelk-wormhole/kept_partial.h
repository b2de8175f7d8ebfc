// What `recv --resume` keeps of an offer that did not arrive whole, so that
// a later run can go on from there: a hidden folder in the output
// directory, ".zw-resume-<32 hex digits>" named from the offer (never
// under the offered name; hidden on Windows too), holding "data", the
// bytes received, and "state", a journal of checkpoints, each the digest
// state after a number of bytes that were flushed to the disk before it was
// written. docs/resume.md gives the names and the journal's bytes.
//
// Only the bytes up to the last sound checkpoint count: a run that was
// killed leaves the one it wrote last while it received, and anything
// after it is cut off when the partial is used again. A folder received
// with --extract keeps the folder landed so far instead (KeptTree, below).
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_KEPT_PARTIAL_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_KEPT_PARTIAL_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/resumable_sha256.h"
#include "internal/errors/error.h"
#include "landing/file.h"
#include "landing/folder.h"
#include "landing/names.h"
#include "landing/partial.h"
#include "wormhole/directory/zip_reader.h"

namespace sidecar {

// The reserved prefix of kept partials: nothing else in an output directory
// starts with it, and a clean-up of leftover temporary files leaves such
// entries alone.
inline constexpr std::string_view kKeptPrefix = landing::kResumePrefix;
// A kept partial that no run has used for this long is removed by the
// next `recv --resume` into its directory.
inline constexpr std::chrono::hours kKeptLifetime{24 * 7};

// The text that names an offer: "file", its name and size; "directory",
// its dirname, zipsize, numbytes and numfiles; each followed by "\n".
std::string FileIdentity(std::string_view name, std::int64_t size);
std::string DirectoryIdentity(std::string_view dirname, std::int64_t zipSize, std::int64_t numBytes,
                              std::int64_t numFiles);
// ".zw-resume-" and the first 16 bytes of SHA-256 of the identity in hex.
std::string KeptFolderName(std::string_view identity);

// The bytes a kept partial of this offer in dir would offer again (its
// last sound checkpoint); 0 when there is none. Changes nothing.
std::int64_t KeptBytes(const std::string& dir, std::string_view identity);

// Removes every kept partial in dir whose journal was last written before
// now - kKeptLifetime, unless a run holds it. Entries that are not such
// folders are left alone; failures are ignored.
void RemoveStaleKept(const std::string& dir, std::chrono::system_clock::time_point now);

// The size of one write to kept data: the reads (about a record each) are
// gathered into it.
inline constexpr std::size_t kKeptChunk = std::size_t{256} << 10;
// How long a kept save or landing that failed (its context ended, perhaps)
// still waits for the disk to take and record what arrived.
inline constexpr std::chrono::seconds kKeepLimit{1};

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

class KeptPartial {
 public:
  // Opens the kept partial of identity in dir, making it when missing, and
  // holds it for this run (a lock another run's Open respects). Nothing
  // when another run holds it. "open <path>: ..." (kind file) on failure.
  [[nodiscard]] static Result<std::unique_ptr<KeptPartial>> Open(const std::string& dir, std::string_view identity);
  // Closes the files and lets go of the lock; the folder stays unless
  // Remove() or a commit took it away.
  ~KeptPartial();
  KeptPartial(const KeptPartial&) = delete;
  KeptPartial& operator=(const KeptPartial&) = delete;

  // The digest state at the last sound checkpoint; nothing when none.
  [[nodiscard]] const std::optional<crypto::Sha256State>& Checkpoint() const { return checkpoint_; }

  // Writing starts at offset: the checkpoint's count (the bytes after it
  // are cut off) or 0 (everything kept is dropped, the journal emptied).
  [[nodiscard]] Status StartAt(std::int64_t offset);
  // Appends to the data. "write <target>: ..." on failure.
  [[nodiscard]] Status Write(std::span<const std::uint8_t> bytes);
  // The data's size so far.
  [[nodiscard]] std::int64_t Size() const { return size_; }
  // Flushes the data to the disk, then appends a checkpoint of state,
  // whose count must be Size().
  [[nodiscard]] Status Record(const crypto::Sha256State& state);
  // The bytes a later run can go on from: the last checkpoint's count.
  [[nodiscard]] std::int64_t KeptSoFar() const {
    return checkpoint_ ? static_cast<std::int64_t>(checkpoint_->bytes) : 0;
  }

  // Flushes the data to the disk and hands it over, to be put in place
  // under target as a save's file is (landing::PartialFile::Adopt: never
  // removed on a failure, so the data stays kept). The partial writes no
  // more data after it.
  [[nodiscard]] Result<std::unique_ptr<landing::PartialFile>> TakeData(const std::string& target,
                                                                       landing::ExistingFile mode);
  // TakeData, mayRename asked, the data put in place and the folder
  // removed; returns the path used. On a failure before the rename the
  // data stays kept.
  [[nodiscard]] Result<std::string> Commit(const std::string& target, landing::ExistingFile mode,
                                           const std::function<Status()>& mayRename);
  // Removes the folder and everything in it (nothing worth keeping).
  void Remove();

  [[nodiscard]] const std::string& Folder() const { return folder_; }

 private:
  KeptPartial(std::string folder, std::string identity) : folder_(std::move(folder)), identity_(std::move(identity)) {}
  [[nodiscard]] Status load();

  // Its path as errors show it, the output folder and its name there.
  std::string folder_;
  landing::Folder out_;
  std::string name_;
  std::string identity_;
  landing::File data_;
  landing::File state_;
  std::int64_t size_ = 0;
  // The journal's sound length: header and whole, valid checkpoints.
  std::int64_t journal_ = 0;
  std::optional<crypto::Sha256State> checkpoint_;
};

// recv --resume --extract: a folder that lands as its stream arrives keeps,
// in the same hidden folder, "tree", the folder as far as it has landed,
// and "state", a journal of checkpoints at boundaries between the stream's
// entries (wormhole/directory/zip_reader.h): each the stream's offset,
// the digest state there and the entries taken since the checkpoint
// before it, written only after every file landed up to there is on the
// disk (one sync of the tree). docs/resume.md gives the journal's bytes.
// A kept partial of the other form (a folder's zip kept as "data") is
// not this one's: opening it drops it, and the other way round.
class KeptTree {
 public:
  using Entry = wormhole::directory::ZipReader::Entry;

  // As KeptPartial::Open: nothing when another run holds it.
  [[nodiscard]] static Result<std::unique_ptr<KeptTree>> Open(const std::string& dir, std::string_view identity);
  ~KeptTree();
  KeptTree(const KeptTree&) = delete;
  KeptTree& operator=(const KeptTree&) = delete;

  // The digest state at the last sound checkpoint, and the entries before
  // it; nothing (none) when there is none.
  [[nodiscard]] const std::optional<crypto::Sha256State>& Checkpoint() const { return checkpoint_; }
  [[nodiscard]] const std::vector<Entry>& Entries() const { return entries_; }
  [[nodiscard]] std::int64_t KeptSoFar() const {
    return checkpoint_ ? static_cast<std::int64_t>(checkpoint_->bytes) : 0;
  }
  // The folder the entries land in.
  [[nodiscard]] const landing::Folder& Root() const { return root_; }

  // Everything kept goes: the tree is emptied, the journal begun afresh.
  [[nodiscard]] Status Drop();
  // The tree holds only what the checkpoint's entries landed: anything else
  // (a file being written when the run ended, folders made after) goes. A
  // file of another size than its entry's, or an entry's folder or file
  // that is not there, fails ("kept tree: ...").
  [[nodiscard]] Status Prune();
  // Syncs the tree, then appends a checkpoint of state, whose count is the
  // offset of a boundary and `entries` those before it (the ones recorded
  // before are not written again).
  [[nodiscard]] Status Record(const crypto::Sha256State& state, std::span<const Entry> entries);
  // Hands the tree over, to be put in place under target as a received
  // folder is (landing::PartialFolder::Adopt: never removed on a failure).
  [[nodiscard]] Result<std::unique_ptr<landing::PartialFolder>> TakeTree(const std::string& target);
  // Removes the folder and everything in it.
  void Remove();

  [[nodiscard]] const std::string& Folder() const { return folder_; }

 private:
  KeptTree(std::string folder, std::string identity) : folder_(std::move(folder)), identity_(std::move(identity)) {}
  [[nodiscard]] Status load();

  std::string folder_;
  landing::Folder out_;
  landing::Folder kept_;
  landing::Folder root_;
  std::string name_;
  std::string identity_;
  landing::File state_;
  std::optional<crypto::Sha256State> checkpoint_;
  std::vector<Entry> entries_;
  // How many of the entries the journal holds.
  std::size_t recorded_ = 0;
};

// The stream bytes a kept tree of this offer in dir would go on from (its
// last sound checkpoint); 0 when there is none. Changes nothing.
std::int64_t KeptTreeBytes(const std::string& dir, std::string_view identity);

}  // namespace sidecar

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_KEPT_PARTIAL_H_
