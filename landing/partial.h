// Received bytes under a hidden temporary name beside their target until
// they are complete, then put in place in one step: a file (PartialFile),
// or a folder extracted from a received zip (PartialFolder). A save that
// fails midway therefore neither leaves something half-done under the
// final name nor destroys what had that name before: the temporary goes
// on every failure. Each temporary is held while it lives (leftovers.h),
// and tracked for RemoveTracked.
//
// The order that makes a save durable: the bytes are synced (a file's
// fsync; a folder's with one sync of its file system, SyncTree), then the
// entry takes its final name (place.h), then the folder that holds it is
// synced. Only then is the save complete. When that last sync fails, the
// placement is undone (the entry goes; a file it took the place of is back
// under its name), so that a save reported failed keeps nothing: the one
// exception is a file system that cannot exchange two names (no
// RENAME_EXCHANGE), where a file replacing another (ExistingFile::replace)
// stays, the older one being gone. A process that must end at once while
// that sync runs (RemoveTracked) removes an entry that took a free name; a
// file that took an older one's place stays, the older one left under the
// temporary name for the next run's clean-up; a process killed outright
// leaves the entry in place. On Windows a rename is recorded by the file
// system's journal, and there is no folder sync.
//
// Every call blocks, the destructors included: make them on the disk
// worker (disk_worker.h; ShareOnWorker).
#ifndef ZW_LANDING_PARTIAL_H_
#define ZW_LANDING_PARTIAL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/errors/error.h"
#include "landing/file.h"
#include "landing/folder.h"
#include "landing/place.h"

namespace landing {

// What a file's placement does when a file of the target's name is there.
enum class ExistingFile {
  replace,   // the new file takes its place (a folder is never replaced)
  keepBoth,  // the new file takes the first free name (IfTaken::nextFree)
};

class PartialFile {
 public:
  // Creates the temporary file beside target (PartialName of its last
  // element, in its folder), exclusively. Fails as creating target itself
  // would: "open <target>: <the system's text>", also, under replace, when
  // target names a folder ("Is a directory"): nothing has been received
  // then.
  [[nodiscard]] static Result<std::unique_ptr<PartialFile>> Create(const std::string& target,
                                                                   ExistingFile mode = ExistingFile::replace);
  // A temporary file beside target that is never put in place: a received
  // stream kept only while it is used (a folder's zip, extracted from it).
  // A folder named target does not stop it.
  [[nodiscard]] static Result<std::unique_ptr<PartialFile>> Scratch(const std::string& target);
  // Takes over the file at path, made earlier and kept on purpose (the data
  // of a partial kept to resume, in a folder of its own on target's file
  // system), to put it in place under target. Unlike a temporary, it is
  // never removed: a failure, or the end of this object unplaced, only
  // closes it. "open <path>: ..." on failure.
  [[nodiscard]] static Result<std::unique_ptr<PartialFile>> Adopt(const std::string& path, const std::string& target,
                                                                  ExistingFile mode);
  // Closes the file and, unless it was put in place, removes it; after a
  // placement that exchanged names, removes the older file.
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // "write <target>: <the system's text>".
  [[nodiscard]] Status Write(std::span<const std::uint8_t> data);
  // The bytes on the device; a failure removes the file ("write <target>:
  // ...").
  [[nodiscard]] Status Flush();
  // Puts the file in place as the mode says and syncs its folder (see
  // above). A failure before the rename removes the file; a failing sync
  // after it ("sync <dir>: ...") undoes the rename first.
  [[nodiscard]] Status Place();
  // Undoes a Place that succeeded, as a failing sync does: for a caller
  // that stopped waiting for it.
  void Unplace();

  // The file, to read back (a scratch file).
  [[nodiscard]] const File& Data() const { return file_; }
  [[nodiscard]] const std::string& TempPath() const { return temp_; }
  // Where the file ends: target, or under keepBoth the name Place took.
  [[nodiscard]] const std::string& Path() const { return final_; }

 private:
  PartialFile() = default;
  [[nodiscard]] static Result<std::unique_ptr<PartialFile>> make(const std::string& target, ExistingFile mode,
                                                                 bool scratch);
  void discard();
  // The folder the file is in until it is placed: dir_, or an adopted
  // file's own.
  [[nodiscard]] const Folder& from() const { return from_.IsOpen() ? from_ : dir_; }

  Folder dir_;
  Folder from_;
  // An adopted file: never removed here.
  bool keep_ = false;
  File file_;
  File older_;  // the file this one took the place of (Placing::exchanged)
  std::string target_, name_, tempName_, temp_, final_;
  ExistingFile mode_ = ExistingFile::replace;
  std::optional<Placement> placed_;
};

class PartialFolder {
 public:
  // Makes the temporary folder beside target (PartialName of its last
  // element, in its folder), private (FolderUse::temporary).
  // "mkdir <temp>: ..." on failure.
  [[nodiscard]] static Result<std::unique_ptr<PartialFolder>> Make(const std::string& target);
  // Takes over the folder at path, made earlier and kept on purpose (the
  // tree of a folder kept to resume, in a folder of its own on target's
  // file system), to put it in place as Make's would be. Unlike a
  // temporary, it is never removed: a failure, or the end of this object
  // unplaced, only lets go of it. "open <path>: ..." on failure.
  [[nodiscard]] static Result<std::unique_ptr<PartialFolder>> Adopt(const std::string& path, const std::string& target);
  // Unless it was put in place (or adopted), removes it with everything it
  // holds.
  ~PartialFolder();
  PartialFolder(const PartialFolder&) = delete;
  PartialFolder& operator=(const PartialFolder&) = delete;

  // The folder, to write into (relative to it). Every file and folder
  // below must be closed before Place.
  [[nodiscard]] const Folder& Root() const { return root_; }
  // Everything written below on the device: "sync <temp>: ...".
  [[nodiscard]] Status SyncTree() const;
  // Gives the folder the usual bits, puts it in place under the first free
  // name of NAME, "NAME (2)", ... (never merged into or replacing
  // anything), and syncs the folder that holds it (see above: a failing
  // sync undoes the rename). "rename TEMP NAME: ...", "sync <dir>: ...".
  [[nodiscard]] Status Place();
  // Undoes a Place that succeeded: the folder goes.
  void Unplace();

  [[nodiscard]] const std::string& TempPath() const { return temp_; }
  [[nodiscard]] const std::string& Path() const { return final_; }

 private:
  PartialFolder() = default;

  // The folder it is in until it is placed: dir_, or an adopted one's
  // own.
  [[nodiscard]] const Folder& from() const { return from_.IsOpen() ? from_ : dir_; }

  Folder dir_;
  Folder from_;
  Folder root_;
  // An adopted folder: never removed here.
  bool keep_ = false;
  std::string target_, name_, tempName_, temp_, final_;
  std::optional<Placement> placed_;
};

}  // namespace landing

#endif  // ZW_LANDING_PARTIAL_H_
