// Saving a received stream under its final name only once it is complete.
//
// The bytes go into a hidden temporary file in the target's directory
// (".<name>.zw-partial-<random>"), which is renamed onto the target after
// the last byte. A transfer that fails midway therefore neither leaves a
// truncated file under the final name nor destroys a file of that name
// that was there before: the temporary file is removed on every failure.
//
// On Linux the directory is synced after the rename, so that once Commit()
// returns the file is on the device under its final name. (On Windows the
// move itself is written through before it returns.)
//
// Where the system allows it, a large file is written back to the device
// while it arrives, and what has reached the device leaves the page cache:
// the final flush then has little left to do, and a transfer of gigabytes
// neither crowds other data out of memory nor keeps claiming fresh pages.
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_SAVE_FILE_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_SAVE_FILE_H_

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/async/task.h"
#include "internal/errors/error.h"

namespace sidecar {

// What a commit does when a file of the target's name is there already.
enum class ExistingFile {
  replace,  // the new file takes its place
  // The new file takes the first free name of "NAME", "NAME (2).EXT",
  // "NAME (3).EXT", ... (KeepBothName). Each name is taken atomically,
  // never by looking first: of several saves into one directory at once,
  // each ends under a name of its own, and no file is ever replaced.
  keepBoth,
};

class PartialFile {
 public:
  // Creates the temporary file beside target. Fails as creating target
  // itself would: "open <target>: <the system's text>", also when target
  // names an existing directory.
  [[nodiscard]] static Result<std::unique_ptr<PartialFile>> Create(const std::string& target,
                                                                   ExistingFile mode = ExistingFile::replace);
  // A temporary file beside target that is never renamed onto it: a
  // received stream kept only while it is used (a folder's zip, extracted
  // from it). Unlike Create(), a folder named target does not stop it.
  [[nodiscard]] static Result<std::unique_ptr<PartialFile>> Scratch(const std::string& target);
  // Closes the file and, unless committed, removes it.
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // "write <target>: <the system's text>".
  [[nodiscard]] Status Write(std::span<const std::uint8_t> data);
  // Flushes the bytes to the device, renames the file onto target (as the
  // mode says) and syncs the directory. mayRename, when set, is asked right
  // before the rename: its error fails the commit. On a failure before the
  // rename the temporary file is removed; a failing sync of the directory
  // ("sync <dir>: ...") leaves the file under its new name.
  [[nodiscard]] Status Commit(const std::function<Status()>& mayRename = {});
  // Flushes and closes the file without renaming it: it stays at TempPath()
  // to be read, until this object goes. "write <target>: ..." on failure.
  [[nodiscard]] Status Close();

  [[nodiscard]] const std::string& TempPath() const { return temp_; }
  // Where the file ends: target, or under keepBoth the name Commit() took.
  [[nodiscard]] const std::string& Path() const { return final_; }

 private:
  PartialFile(std::FILE* f, std::string target, std::string temp, ExistingFile mode)
      : f_(f), target_(std::move(target)), temp_(std::move(temp)), final_(target_), mode_(mode) {}
  void discard();
  void writeBehind();
  [[nodiscard]] Status takeFreeName();

  std::FILE* f_;
  std::string target_;
  std::string temp_;
  std::string final_;
  ExistingFile mode_;
  bool committed_ = false;
  // Bytes written so far, and how far writing them back has been started.
  std::int64_t written_ = 0;
  std::int64_t writebackStarted_ = 0;
};

#ifndef _WIN32
// Syncs the directory that holds `file` (an fsync of the directory); 0 or
// the errno value. A directory that cannot be opened for reading (one this
// process may only write into) or whose file system does not sync
// directories is left as it is (0). Commit() calls it through
// directorySync, which tests replace to watch the call.
int SyncDirectoryOf(const std::filesystem::path& file);
extern int (*directorySync)(const std::filesystem::path& file);

// How keepBoth takes a name without replacing a file, best first:
// renameat2 with RENAME_NOREPLACE (Linux); where the file system does not
// support that, a hard link under the name and the temporary name's
// removal; where it has no hard links either, an empty file created
// exclusively under the name (which other saves then see as taken) and
// the rename onto it. A commit starts with firstWay and moves down as the
// file system requires; tests start lower to cover each way. (Windows:
// MoveFileExW without MOVEFILE_REPLACE_EXISTING.)
enum class TakeNameWay { renameNoReplace, hardLink, reserve };
extern TakeNameWay firstWay;
#endif

// The hidden temporary name beside target: ".<name>.zw-partial-<16 random
// lowercase hexadecimal characters>", the name cut to at most 200 bytes.
std::string PartialPath(const std::string& target);

// Removes the temporary files (and folders: see TrackPartial) of every save
// still in progress. For a process that must end at once (a second
// interrupt during clean-up), which runs no destructors.
void RemovePartialFiles();
// A temporary folder that RemovePartialFiles removes too, with all it
// holds, until it is untracked (renamed into place, or removed).
void TrackPartial(const std::string& path);
void UntrackPartial(const std::string& path);

// One read of a byte stream: up to out.size() bytes, ErrEOF() at the end.
using ReadFunc = std::function<async::Task<Result<std::size_t>>(std::span<std::uint8_t> out)>;

// Told the number of bytes written to the partial file so far, after each
// write (a large piece at a time).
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

// Copies every byte read until ErrEOF() into file; returns their number. A
// read error is returned unchanged.
async::Task<Result<std::int64_t>> ReceiveStream(PartialFile& file, ReadFunc read, WrittenFunc written = {});

// Saves the stream under target: creates the partial file (before the
// first read, so a failure there reads nothing), copies every byte read
// until ErrEOF(), then commits (the step "syncing", asking hooks.mayCommit
// before the rename). Returns the path used and the number of bytes saved;
// a read error is returned unchanged. `written`, when set, follows the
// writes.
async::Task<Result<SavedStream>> SaveStream(const std::string& target, ReadFunc read, WrittenFunc written,
                                            ExistingFile mode, LandingHooks hooks);

}  // namespace sidecar

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_SAVE_FILE_H_
