// A file this process writes (or reads back) on the disk: created by a
// Folder, exclusively and never through a link (folder.h), and closed when
// it goes. Its calls block: they are made on the disk worker
// (disk_worker.h), never on the event loop's thread.
//
// Errors name the file by its label, the path the caller shows for it (a
// partial file's is its target's): "write <label>: <the system's text>"
// (kind file), as disk_error.h makes them.
#ifndef ZW_LANDING_FILE_H_
#define ZW_LANDING_FILE_H_

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "internal/errors/error.h"

namespace landing {

// The platform's handle of an open file or folder: a descriptor, on
// Windows a HANDLE.
#ifdef _WIN32
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

// When a closed file's bytes are made durable.
enum class Durability {
  // Synced before Close() returns.
  now,
  // With the folder it was written into (Folder::SyncTree): on Linux one
  // sync of the folder's file system covers every file at once; where the
  // system cannot do that, as now.
  withTree,
};

// A test seam for a slow disk: every sync this layer makes (File::Sync,
// Folder::Sync, Folder::SyncTree) first waits this many milliseconds. Zero
// outside tests.
extern std::atomic<int> slowSyncMs;
// Waits as slowSyncMs says (called at the start of every sync).
void PauseBeforeSync();

class File {
 public:
  File() = default;
  File(NativeHandle h, std::string label) : h_(h), label_(std::move(label)) {}
  ~File();
  File(File&& o) noexcept { *this = std::move(o); }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  [[nodiscard]] bool IsOpen() const;
  [[nodiscard]] NativeHandle Native() const { return h_; }
  [[nodiscard]] const std::string& Label() const { return label_; }
  void SetLabel(std::string label) { label_ = std::move(label); }

  // Appends all of data: "write <label>: ...". A large file is written
  // back to the device while it grows, where the system allows it, and
  // what has reached the device leaves the page cache: the final sync has
  // little left to do, and gigabytes neither crowd other data out of
  // memory nor keep claiming fresh pages.
  [[nodiscard]] Status Write(std::span<const std::uint8_t> data);
  // Reads up to out.size() bytes at offset; fewer only at the end (0 past
  // it). "read <label>: ...".
  [[nodiscard]] Result<std::size_t> ReadAt(std::int64_t offset, std::span<std::uint8_t> out) const;
  // The file's size: "stat <label>: ...".
  [[nodiscard]] Result<std::int64_t> Size() const;
  // Cuts the file to (or grows it to) size bytes; the next Write goes
  // there. "write <label>: ...".
  [[nodiscard]] Status Truncate(std::int64_t size);
  // The bytes written so far on the device: "write <label>: ...".
  [[nodiscard]] Status Sync();
  // Syncs as `durability` says and closes the file; it is closed also when
  // that fails. "write <label>: ...".
  [[nodiscard]] Status Close(Durability durability);

 private:
  void writeBehind();
  void closeNow();

#ifdef _WIN32
  NativeHandle h_ = reinterpret_cast<NativeHandle>(static_cast<std::intptr_t>(-1));
#else
  NativeHandle h_ = -1;
#endif
  std::string label_;
  // Bytes written so far, and how far writing them back has been started.
  std::int64_t written_ = 0;
  std::int64_t writebackStarted_ = 0;
};

}  // namespace landing

#endif  // ZW_LANDING_FILE_H_
